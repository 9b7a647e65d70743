// Adapters from the engine's description observers to callables.
#pragma once

#include <functional>
#include <string>

#include "engine/peer_connection.h"

namespace corvel::remote {

class CreateDescriptionObserver : public engine::CreateSessionDescriptionObserver {
 public:
  // The description's ownership passes to the success callable.
  using Success = std::function<void(engine::SessionDescriptionInterface*)>;
  using Failure = std::function<void(const std::string& error)>;
  static engine::scoped_refptr<CreateDescriptionObserver> Create(Success success, Failure failure) {
    return engine::make_ref_counted<CreateDescriptionObserver>(std::move(success), std::move(failure));
  }
  void OnSuccess(engine::SessionDescriptionInterface* desc) override {
    if (success_) success_(desc);
    else delete desc;
  }
  void OnFailure(engine::RTCError error) override {
    if (failure_) failure_(error.message());
  }

 protected:
  CreateDescriptionObserver(Success success, Failure failure)
      : success_(std::move(success)), failure_(std::move(failure)) {}

 private:
  Success success_;
  Failure failure_;
};

class SetDescriptionObserver : public engine::SetSessionDescriptionObserver {
 public:
  using Completion = std::function<void(bool ok, const std::string& error)>;
  static engine::scoped_refptr<SetDescriptionObserver> Create(Completion completion) {
    return engine::make_ref_counted<SetDescriptionObserver>(std::move(completion));
  }
  void OnSuccess() override {
    if (completion_) completion_(true, std::string());
  }
  void OnFailure(engine::RTCError error) override {
    if (completion_) completion_(false, error.message());
  }

 protected:
  explicit SetDescriptionObserver(Completion completion) : completion_(std::move(completion)) {}

 private:
  Completion completion_;
};

}  // namespace corvel::remote
