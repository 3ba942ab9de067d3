// The permission a screen-cast portal grants, carried from one recording to
// the next without the engine knowing where it is kept: the front end passes
// the stored restore token in (option "restore_token") and registers a
// receiver for the new token the portal hands out, named in the option line
// by its handle (option "restore_token_receiver").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vexa {

class TRestoreTokenReceiver {
 public:
  using TCallback = std::function<void(const std::string& token)>;

  // Registers `onToken` under a new handle until destruction.
  explicit TRestoreTokenReceiver(TCallback onToken);
  ~TRestoreTokenReceiver();
  TRestoreTokenReceiver(const TRestoreTokenReceiver&) = delete;
  TRestoreTokenReceiver& operator=(const TRestoreTokenReceiver&) = delete;

  // The handle for the option line (never 0).
  int64_t Handle() const { return Handle_; }

 private:
  int64_t Handle_;
};

// Hands `token` to the receiver registered under `handle`, on the calling
// thread (the capture delivers while its input is being opened, before the
// open returns). False when no receiver has that handle.
bool DeliverRestoreToken(int64_t handle, const std::string& token);

}  // namespace vexa
