// Running verified packages and reporting patch states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/update_rules.h"

namespace corvel::update {

void ApplyPatchAssignment(const UpdateConfig& config, const PatchAssignment& assignment);
void ApplyRegularRelease(const UpdateConfig& config, const ReleaseInfo& release);
void ReportPatchState(const UpdateConfig& config, const PatchAssignment& assignment, std::string_view status,
                      std::string_view resultCode, std::string_view resultMessage);
struct VerifiedPackage;

// Starts the held package by its path once that path is seen to name the held
// file still; throws "staged package is not the verified file", "unable to
// start signed package" or "signed package timed out".
std::uint32_t RunSignedPackage(const VerifiedPackage& package, const std::wstring& arguments,
                               std::uint32_t timeoutMs);

// True when the marker is a file the update service wrote (a regular file
// with one link and a trusted owner) under exactly that name, case and all;
// anything else of that name is logged and does not count. Throws "unable
// to check completion marker".
bool MarkerExists(const std::wstring& markerPath);

}  // namespace corvel::update
