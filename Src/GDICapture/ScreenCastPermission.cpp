/*
 * Maps handles to token callbacks in one process-wide table under a mutex. A receiver adds its
 * callback under a fresh handle when it is built and removes it when it is destroyed, and delivery
 * looks the handle up.
 */
#include "GDICapture/ScreenCastPermission.h"

#include <map>
#include <mutex>

namespace vexa {

namespace {

struct TRegistry {
  std::mutex Lock;
  std::map<int64_t, TRestoreTokenReceiver::TCallback> Receivers;
  int64_t Next = 1;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

TRestoreTokenReceiver::TRestoreTokenReceiver(TCallback onToken) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  Handle_ = r.Next++;
  r.Receivers.emplace(Handle_, std::move(onToken));
}

TRestoreTokenReceiver::~TRestoreTokenReceiver() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Receivers.erase(Handle_);
}

bool DeliverRestoreToken(int64_t handle, const std::string& token) {
  TRestoreTokenReceiver::TCallback callback;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    const auto it = r.Receivers.find(handle);
    if (it == r.Receivers.end()) return false;
    callback = it->second;
  }
  // The callback is copied out and called after the lock is released, so it may itself create or
  // destroy receivers without deadlock.
  if (callback) callback(token);
  return true;
}

}  // namespace vexa
