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
// Throws "unable to start signed package" or "signed package timed out".
std::uint32_t RunSignedPackage(const std::wstring& exePath, const std::wstring& arguments, std::uint32_t timeoutMs);

// True when any file system object has the marker's name; throws on errors
// other than "not there".
bool MarkerExists(const std::wstring& markerPath);

}  // namespace corvel::update
