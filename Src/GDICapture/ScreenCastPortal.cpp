/*
 * Runs the screen-cast portal handshake on a thread of its own. The constructor starts Run, which
 * waits for Start to publish a request, runs Handshake on a private session-bus connection and
 * GLib main context, and writes the grant, error and result back under Lock_. Start blocks until
 * Done_, serving the main thread's queue if it is called there. After a successful handshake the
 * thread keeps iterating its context, so a closed session or a lost connection reaches
 * NotifyEnded. The destructor sets Quit_, wakes the context, joins the thread and closes the
 * PipeWire descriptor.
 */
#include "GDICapture/ScreenCastPortal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "Base/MainThread.h"
#include "GDICapture/CaptureContext.h"

namespace vexa {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Bounds each plain synchronous call to the portal; the wait for a Request's Response is bounded
// separately by the caller's answer timeout.
constexpr int kCallTimeoutMs = 25000;
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kPersistUntilRevoked = 2;

// Lets `&e` be passed where GLib expects a GError** and frees the error on scope exit; each call
// it is passed to must find it still empty.
struct TErrorOwner {
  GError* Error = nullptr;
  ~TErrorOwner() {
    if (Error) g_error_free(Error);
  }
  GError** operator&() { return &Error; }
  std::string Text() const { return Error && Error->message ? Error->message : "unknown error"; }
};

// Drops the owned reference on scope exit; copying is deleted so the reference is released exactly
// once.
struct TVariantOwner {
  GVariant* Value = nullptr;
  explicit TVariantOwner(GVariant* v = nullptr) : Value(v) {}
  ~TVariantOwner() {
    if (Value) g_variant_unref(Value);
  }
  TVariantOwner(const TVariantOwner&) = delete;
  TVariantOwner& operator=(const TVariantOwner&) = delete;
};

// A unique handle token for a request or a session.
std::string NewToken(const char* kind) {
  static std::atomic<unsigned> counter{0};
  // The process id and one counter shared by all kinds keep tokens distinct across processes and
  // calls: with pid 1234 and the counter at 0, NewToken("r") gives vexa_r1234_1, and a following
  // NewToken("s") gives vexa_s1234_2.
  return std::string("vexa_") + kind + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// What a failed call to the portal means for a user.
std::string PortalCallError(const GError* e, const char* method) {
  const std::string detail = e && e->message ? e->message : "unknown error";
  // Errors that mean no portal service could be reached or started are told apart from errors that
  // mean the service lacks the ScreenCast interface or method; any other error, or a null one,
  // falls through to a generic message naming the method.
  if (e && e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
       e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED))
    return "The desktop portal (xdg-desktop-portal) is not running or cannot be started, so the screen "
           "cannot be shared on Wayland (" + detail + ")";
  if (e && e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_INTERFACE ||
       e->code == G_DBUS_ERROR_UNKNOWN_OBJECT || e->code == G_DBUS_ERROR_UNKNOWN_PROPERTY ||
       e->code == G_DBUS_ERROR_INVALID_ARGS))
    return "The desktop portal offers no screen casting (no portal backend of this desktop provides "
           "org.freedesktop.portal.ScreenCast; for wlroots desktops install xdg-desktop-portal-wlr) (" + detail + ")";
  return std::string("The screen-cast portal failed (") + method + "): " + detail;
}

// Declared ahead so TGLib can pass them as signal callbacks; they are defined after it because
// they use its members.
void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data);
void OnSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer data);
void OnConnectionClosed(GDBusConnection*, gboolean, GError* error, gpointer data);

}  // namespace

// State that only the portal thread touches: its context, bus connection, session path and
// subscriptions. Owner is how the signal handlers reach NotifyEnded.
struct TScreenCastPortal::TGLib {
  TScreenCastPortal* Owner = nullptr;
  GMainContext* Context = nullptr;
  GDBusConnection* Bus = nullptr;
  std::string Sender;  // the unique name as request paths spell it
  std::string SessionPath;
  guint ClosedSubscription = 0;
  gulong ConnectionClosedHandler = 0;
  std::atomic<bool> Lost{false};
  std::string LostWhy;
  bool Sharing = false;  // Start succeeded: an end of the session is reported

  // Filled by OnResponse from a Request's Response signal; Results holds its own reference and is
  // released when the response goes out of scope.
  struct TResponse {
    bool Got = false;
    bool CallFailed = false;  // the method call itself was refused
    guint32 Code = 2;
    GVariant* Results = nullptr;
    ~TResponse() {
      if (Results) g_variant_unref(Results);
    }
  };

  // Calls a ScreenCast method that answers through a Request object and
  // waits for its Response (up to `timeout`). Returns false with `error`
  // when the call failed or no answer came; `response` holds the answer.
  bool Request(const char* method, GVariant* parameters, const std::string& token,
               std::chrono::milliseconds timeout, TResponse& response, std::string& error) {
    // The path the portal is expected to use for a request carrying handle_token `token`.
    // Subscribing before the call makes sure a Response sent right after the reply is not missed.
    const std::string path = "/org/freedesktop/portal/desktop/request/" + Sender + "/" + token;
    guint subscription = g_dbus_connection_signal_subscribe(Bus, kPortalName, "org.freedesktop.portal.Request",
                                                            "Response", path.c_str(), nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &response, nullptr);
    TErrorOwner e;
    // Blocks for up to kCallTimeoutMs for the reply that carries the Request's object path; the
    // floating `parameters` is consumed by the call.
    TVariantOwner reply(g_dbus_connection_call_sync(Bus, kPortalName, kPortalPath, kScreenCast, method, parameters,
                                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                    nullptr, &e));
    // A refused call drops the subscription and sets CallFailed, so callers can tell a refused
    // call from a negative answer.
    if (!reply.Value) {
      g_dbus_connection_signal_unsubscribe(Bus, subscription);
      error = PortalCallError(e.Error, method);
      response.CallFailed = true;
      return false;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply.Value, "(&o)", &handle);
    guint second = 0;
    if (handle && path != handle)  // a portal that ignores handle_token
      second = g_dbus_connection_signal_subscribe(Bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                  handle, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &response,
                                                  nullptr);
    // The timer only sets a flag. The loop checks it after each iteration, so the wait ends on an
    // answer, the timeout or a lost connection, whichever comes first.
    bool timedOut = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timedOut, nullptr);
    // Attached to the thread's own context, which is the one iterated below and the one where the
    // Response subscriptions dispatch.
    g_source_attach(timer, Context);
    while (!response.Got && !timedOut && !Lost.load()) g_main_context_iteration(Context, TRUE);
    // The timer must be gone before returning because its callback points at timedOut, a local of
    // this call.
    g_source_destroy(timer);
    g_source_unref(timer);
    // Both subscriptions point at the caller's `response`, so they are removed before it can go
    // away.
    g_dbus_connection_signal_unsubscribe(Bus, subscription);
    if (second) g_dbus_connection_signal_unsubscribe(Bus, second);
    if (response.Got) return true;
    // When the connection was lost and the timeout also fired, the lost connection is the cause
    // reported.
    if (Lost.load()) {
      error = "The connection to the session D-Bus was lost while the desktop was asked to share the screen (" +
              LostWhy + ")";
    } else {
      // The timeout is shown in whole seconds: 120000 ms reads as 120 s, and anything under 1000
      // ms reads as 0 s.
      error = std::string("The desktop did not answer the request to share the screen (") + method + ") within " +
              std::to_string(timeout.count() / 1000) + " s";
    }
    return false;
  }

  // Does nothing without a session or a bus. The Closed subscription is removed first, so closing
  // the session from this side never reaches OnSessionClosed. Close is skipped once the connection
  // is lost, and the path is cleared either way, so a second call does nothing.
  void CloseSession() {
    if (SessionPath.empty() || !Bus) return;
    if (ClosedSubscription) g_dbus_connection_signal_unsubscribe(Bus, ClosedSubscription);
    ClosedSubscription = 0;
    if (!Lost.load()) {
      TErrorOwner e;
      TVariantOwner reply(g_dbus_connection_call_sync(Bus, kPortalName, SessionPath.c_str(),
                                                      "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e));
      // A session the desktop closed already answers with an error: nothing to do.
    }
    SessionPath.clear();
  }
};

namespace {

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
  auto* response = static_cast<TScreenCastPortal::TGLib::TResponse*>(data);
  // With two subscriptions for one request, the same Response can arrive twice; only the first is
  // kept, so Results is never taken twice.
  if (response->Got) return;
  // A signal of another shape is ignored, and Request keeps waiting until its timeout.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  // The '@' form takes a new reference to the results dictionary, released by ~TResponse.
  g_variant_get(parameters, "(u@a{sv})", &response->Code, &response->Results);
  response->Got = true;
}

}  // namespace

TScreenCastPortal::TScreenCastPortal() {
  // The thread starts at construction and waits inside Run for Start or the destructor; Running_
  // turns false only after Run has returned.
  Thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vexa-portal");  // seen in top -H and debuggers
    Run();
    Running_.store(false);
  });
}

TScreenCastPortal::~TScreenCastPortal() {
  {
    // Quit_ is set under the lock that Run checks. The wakeup makes a blocking
    // g_main_context_iteration return so Run sees the flag; GLib_ is non-null only while Run holds
    // its TGLib.
    std::lock_guard<std::mutex> guard(Lock_);
    Quit_ = true;
    if (GLib_) g_main_context_wakeup(GLib_->Context);
  }
  // Wakes Run if it is still waiting for a request.
  Changed_.notify_all();
  JoinCaptureThread(Thread_, Running_);
  // Closed only after the thread is joined, so Handshake can no longer be writing it.
  if (PipeWireFd_ >= 0) close(PipeWireFd_);
}

// Stored under the lock because NotifyEnded takes the callback under the same lock on the portal
// thread.
void TScreenCastPortal::SetOnEnded(TEndedCallback onEnded) {
  std::lock_guard<std::mutex> guard(Lock_);
  OnEnded_ = std::move(onEnded);
}

// Publishes pointers to the caller's request, grant and error, which the portal thread uses until
// Done_; that is why Start returns only after Done_. Done_ is never reset, so a later call returns
// at once with the first Result_.
bool TScreenCastPortal::Start(const TScreenCastRequest& request, std::chrono::milliseconds answerTimeout,
                              TScreenCastGrant& grant, std::string& error) {
  std::unique_lock<std::mutex> lock(Lock_);
  AnswerTimeout_ = answerTimeout;
  Request_ = &request;
  Grant_ = &grant;
  Error_ = &error;
  HaveRequest_ = true;
  Changed_.notify_all();
  // A main thread keeps serving its queue: a logger may wait for it.
  const bool mainThread = IsMainThread();
  while (!Done_) {
    // The lock is released around CheckSynchronize so the portal thread can set Done_ meanwhile.
    // Elsewhere the wait wakes on notify, or every 100 ms, to recheck Done_.
    if (mainThread) {
      lock.unlock();
      CheckSynchronize(10);
      lock.lock();
    } else {
      Changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  // Cleared only after Done_, when the portal thread has finished writing through these pointers.
  Request_ = nullptr;
  Grant_ = nullptr;
  Error_ = nullptr;
  return Result_;
}

void TScreenCastPortal::NotifyEnded(const std::string& why) {
  TEndedCallback callback;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // Moved out and cleared under the lock, so the callback runs at most once and outside the
    // lock.
    callback = std::move(OnEnded_);
    OnEnded_ = nullptr;
  }
  if (callback) callback(why);
}

namespace {

void OnSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer data) {
  auto* glib = static_cast<TScreenCastPortal::TGLib*>(data);
  // Sharing is true only after a successful Handshake and is cleared here, so the end is reported
  // once even if the connection is lost afterwards.
  if (!glib->Sharing) return;
  glib->Sharing = false;
  glib->SessionPath.clear();  // closed already
  glib->Owner->NotifyEnded("Screen sharing was stopped by the desktop (the screen-cast session was closed)");
}

void OnConnectionClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* glib = static_cast<TScreenCastPortal::TGLib*>(data);
  // LostWhy is written before Lost is stored. Lost also ends Request's wait loop and makes
  // CloseSession skip the Close call.
  glib->LostWhy = error && error->message ? error->message : "the bus closed the connection";
  glib->Lost.store(true);
  if (!glib->Sharing) return;
  glib->Sharing = false;
  glib->Owner->NotifyEnded("The connection to the session D-Bus was lost, which ends screen sharing (" +
                           glib->LostWhy + ")");
}

}  // namespace

void TScreenCastPortal::Run() {
  TGLib glib;
  glib.Owner = this;
  glib.Context = g_main_context_new();
  // The context becomes this thread's default before the connection and subscriptions are made, so
  // their signals are dispatched here.
  g_main_context_push_thread_default(glib.Context);
  bool asked = false;
  {
    std::unique_lock<std::mutex> lock(Lock_);
    // Published under the lock so the destructor can wake this context.
    GLib_ = &glib;
    Changed_.wait(lock, [this] { return HaveRequest_ || Quit_; });
    // False when the destructor came before any request; the handshake then never runs.
    asked = HaveRequest_ && !Quit_;
  }
  bool sharing = false;
  if (asked) {
    std::string error;
    TScreenCastGrant grant;
    // Runs without the lock, so the destructor and Start's main-thread loop can take it meanwhile.
    // The results are copied to the caller's objects under the lock before Done_ is set.
    sharing = Handshake(*Request_, grant, error);
    // Request_ stays valid until Done_ is seen.
    std::lock_guard<std::mutex> guard(Lock_);
    *Grant_ = std::move(grant);
    *Error_ = error;
    Result_ = sharing;
    Done_ = true;
  }
  // Notified after the lock is released; Start rechecks Done_ when it wakes.
  Changed_.notify_all();
  if (sharing) {
    // Watch the session until the capture ends.
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(Lock_);
        if (Quit_) break;
      }
      // Blocks until a source fires or the destructor's wakeup; OnSessionClosed and
      // OnConnectionClosed run inside this call.
      g_main_context_iteration(glib.Context, TRUE);
    }
  }
  // Cleared first, so closing the session from this side is not reported as an end of sharing.
  glib.Sharing = false;
  glib.CloseSession();
  {
    std::lock_guard<std::mutex> guard(Lock_);
    GLib_ = nullptr;
  }
  if (glib.Bus) {
    // The closed handler is disconnected before this side closes the connection, so that close
    // neither sets Lost nor calls NotifyEnded. A connection already lost is not closed again.
    if (glib.ConnectionClosedHandler) g_signal_handler_disconnect(glib.Bus, glib.ConnectionClosedHandler);
    if (!glib.Lost.load()) g_dbus_connection_close_sync(glib.Bus, nullptr, nullptr);
    g_object_unref(glib.Bus);
  }
  // Sources that the closing left behind.
  while (g_main_context_iteration(glib.Context, FALSE)) {
  }
  g_main_context_pop_thread_default(glib.Context);
  g_main_context_unref(glib.Context);
}

bool TScreenCastPortal::Handshake(const TScreenCastRequest& request, TScreenCastGrant& grant, std::string& error) {
  // GLib_ was set before Run took the request, so it is valid here.
  TGLib& g = *GLib_;
  // A connection of its own: its signals are dispatched on this thread's
  // context, and closing it ends the portal session whatever happens.
  TErrorOwner e;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!address) {
    error = "There is no session D-Bus to reach the desktop portal through, so the screen cannot be shared on "
            "Wayland (" + e.Text() + ")";
    return false;
  }
  // A message-bus connection registers with the bus, which gives it the unique name that the
  // request paths are built from.
  g.Bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(address);
  if (!g.Bus) {
    error = "Could not connect to the session D-Bus to reach the desktop portal (" + e.Text() + ")";
    return false;
  }
  // A closed connection must not end the process; OnConnectionClosed handles it instead.
  g_dbus_connection_set_exit_on_close(g.Bus, FALSE);
  g.ConnectionClosedHandler = g_signal_connect(g.Bus, "closed", G_CALLBACK(OnConnectionClosed), &g);
  // Request paths spell the unique name without its leading ':' and with '_' for '.', so ':1.42'
  // becomes '1_42'.
  std::string sender = g_dbus_connection_get_unique_name(g.Bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  g.Sender = sender;

  // The interface's version and what it offers.
  auto property = [&](const char* name, GVariant*& value) {
    TErrorOwner pe;
    TVariantOwner reply(g_dbus_connection_call_sync(g.Bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                    "Get", g_variant_new("(ss)", kScreenCast, name),
                                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                    nullptr, &pe));
    if (!reply.Value) {
      error = PortalCallError(pe.Error, "reading its version");
      return false;
    }
    g_variant_get(reply.Value, "(v)", &value);
    return true;
  };
  GVariant* value = nullptr;
  if (!property("version", value)) return false;
  // A version of another type is taken as 1.
  const uint32_t version = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 1;
  g_variant_unref(value);
  // Below version 2 no modes are read, so only hidden counts as available.
  uint32_t cursorModes = cmHidden;
  if (version >= 2) {
    if (!property("AvailableCursorModes", value)) return false;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) cursorModes = g_variant_get_uint32(value);
    g_variant_unref(value);
  }
  // The cursor as asked where the desktop can; metadata is drawn by the
  // capture where it is the only way to have it.
  const uint32_t preferred = request.Cursor ? cmEmbedded : cmHidden;
  // Stays 0 when neither the preferred mode nor metadata is offered. For example, with the cursor
  // wanted and modes 5: 5 & 2 is 0, so embedded is out, and 5 & 4 is nonzero, so metadata is
  // chosen.
  uint32_t cursorMode = 0;
  if (cursorModes & preferred)
    cursorMode = preferred;
  else if (cursorModes & cmMetadata)
    cursorMode = cmMetadata;
  // Restore tokens and persist_mode are used only from version 4; below that the stored token is
  // ignored.
  const bool persist = version >= 4;

  std::string token = persist ? request.RestoreToken : std::string();
  // At most two rounds. A round that fails with a token clears the token and retries, and a round
  // without a token either succeeds or returns false.
  for (;;) {
    std::string retryWhy;
    // CreateSession.
    {
      // Each request gets its own handle token, which Request turns into the path it listens on.
      const std::string requestToken = NewToken("r"), sessionToken = NewToken("s");
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken.c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
      TGLib::TResponse response;
      if (!g.Request("CreateSession", g_variant_new("(a{sv})", &options), requestToken, AnswerTimeout_, response,
                     error))
        return false;
      const gchar* handle = nullptr;
      // A nonzero code, or results without a session_handle, is a refusal. Otherwise the session
      // path is kept for the later calls and for CloseSession.
      if (response.Code != 0 || !response.Results ||
          !g_variant_lookup(response.Results, "session_handle", "&s", &handle) || !handle) {
        error = "The desktop portal refused to open a screen-cast session (answer " + std::to_string(response.Code) +
                ")";
        return false;
      }
      g.SessionPath = handle;
    }
    // SelectSources: one monitor.
    {
      const std::string requestToken = NewToken("r");
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken.c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      // cursor_mode is sent only when a mode was chosen and the interface version knows the
      // option.
      if (version >= 2 && cursorMode) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursorMode));
      if (persist) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (!token.empty()) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      }
      TGLib::TResponse response;
      if (!g.Request("SelectSources", g_variant_new("(oa{sv})", g.SessionPath.c_str(), &options), requestToken,
                     AnswerTimeout_, response, error)) {
        // A stored permission that the portal refuses outright (malformed).
        if (token.empty() || !response.CallFailed) return false;
        retryWhy = "SelectSources";
      } else if (response.Code == 1) {
        error = "Screen sharing was declined: the desktop's request to share the screen was cancelled";
        return false;
      } else if (response.Code != 0) {
        if (token.empty()) {
          error = "The desktop portal could not select a monitor to share (answer " + std::to_string(response.Code) +
                  ")";
          return false;
        }
        retryWhy = "SelectSources";
      }
    }
    // Start: the user may be asked here.
    if (retryWhy.empty()) {
      const std::string requestToken = NewToken("r");
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken.c_str()));
      TGLib::TResponse response;
      // The empty string is Start's parent-window argument.
      if (!g.Request("Start", g_variant_new("(osa{sv})", g.SessionPath.c_str(), "", &options), requestToken,
                     AnswerTimeout_, response, error))
        return false;
      if (response.Code == 1) {
        error = "Screen sharing was declined: the request to share the screen was cancelled on the desktop";
        return false;
      }
      if (response.Code != 0) {
        if (token.empty()) {
          error = "The desktop could not start sharing the screen (the portal answered " +
                  std::to_string(response.Code) + "; see the log of xdg-desktop-portal and its backend)";
          return false;
        }
        retryWhy = "Start";
      } else {
        // Collects each stream's node, plus its position and size when present; each element's
        // props reference is released once it has been read.
        GVariant* streams = response.Results ? g_variant_lookup_value(response.Results, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
        if (streams) {
          GVariantIter iter;
          g_variant_iter_init(&iter, streams);
          guint32 node = 0;
          GVariant* props = nullptr;
          while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
            TScreenCastStream s;
            s.Node = node;
            s.HasPosition = g_variant_lookup(props, "position", "(ii)", &s.X, &s.Y);
            s.HasSize = g_variant_lookup(props, "size", "(ii)", &s.Width, &s.Height);
            grant.Streams.push_back(s);
            g_variant_unref(props);
          }
          g_variant_unref(streams);
        }
        if (grant.Streams.empty()) {
          error = "The desktop shared no monitor (the screen-cast portal's answer had no stream)";
          return false;
        }
        // '&s' borrows the string from Results, so it is copied into the grant while the response
        // is still alive.
        const gchar* newToken = nullptr;
        if (response.Results && g_variant_lookup(response.Results, "restore_token", "&s", &newToken) && newToken)
          grant.RestoreToken = newToken;
      }
    }
    // With retryWhy set, the stored token was refused: the session is closed, the token is
    // dropped, and the loop asks again, which the user may see.
    if (retryWhy.empty()) break;
    // The stored permission was not accepted: ask afresh in a new session.
    g.CloseSession();
    token.clear();
    // Tells the caller the stored permission was not used.
    grant.TokenRejected = true;
  }
  // 0 means no cursor_mode was sent, and the grant then reports hidden.
  grant.CursorMode = cursorMode ? cursorMode : cmHidden;

  // Screen sharing ends with the session: the desktop's indicator, or the
  // portal going away.
  g.ClosedSubscription = g_dbus_connection_signal_subscribe(g.Bus, kPortalName, "org.freedesktop.portal.Session",
                                                            "Closed", g.SessionPath.c_str(), nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, OnSessionClosed, &g, nullptr);

  // OpenPipeWireRemote gets no options. The descriptor comes back in a separate fd list, and the
  // reply holds only its index.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  TVariantOwner reply(g_dbus_connection_call_with_unix_fd_list_sync(
      g.Bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", g.SessionPath.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &e));
  if (!reply.Value) {
    error = PortalCallError(e.Error, "OpenPipeWireRemote");
    return false;
  }
  gint32 index = -1;
  g_variant_get(reply.Value, "(h)", &index);
  // g_unix_fd_list_get returns a duplicate, so the list can be released while fd stays open;
  // without a list there is no descriptor.
  const int fd = fds ? g_unix_fd_list_get(fds, index, &e) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    error = "The screen-cast portal handed over no PipeWire connection (" + e.Text() + ")";
    return false;
  }
  // Owned by the portal object from here on and closed by its destructor. Setting Sharing last
  // makes only a fully granted session count as an end when it closes or the connection is lost.
  PipeWireFd_ = fd;
  g.Sharing = true;
  return true;
}

}  // namespace vexa
