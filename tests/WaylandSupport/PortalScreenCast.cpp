/*
 * Drives the desktop portal's ScreenCast interface over a private session-bus connection, then
 * receives the chosen stream through PipeWire. ReadScreenCastInfo reads three portal properties on
 * its own short-lived connection. TPortalSession calls CreateSession, SelectSources and Start in
 * that order. Each call goes through TImpl::Request, which subscribes to the Response signal on a
 * predictable request path and then iterates its own GMainContext until the answer arrives.
 * OpenPipeWireRemote then returns a PipeWire descriptor for that session. TPipeWireFrames connects
 * a stream to the chosen node on its own PipeWire thread loop and copies each frame into Latest as
 * 0xRRGGBB, and WaitFrames waits under the same mutex for the frame count or the end of the
 * stream.
 */
#include "WaylandSupport/PortalScreenCast.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vexa::test {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// Frees the GError and returns its message; a null error gives "unknown error".
std::string TakeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A private connection to the session bus whose signals are delivered on
// `context`.
GDBusConnection* ConnectBus(GMainContext* context, std::string& error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    error = "no DBUS_SESSION_BUS_ADDRESS";
    return nullptr;
  }
  // The context is thread default while the connection is made; Request pushes it again around
  // each subscription, which is where GDBus delivers that subscription's callbacks.
  g_main_context_push_thread_default(context);
  GError* e = nullptr;
  // Registering with the message bus gives the connection the unique name that request paths are
  // built from.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_main_context_pop_thread_default(context);
  if (!bus) error = "cannot connect to the session bus: " + TakeError(e);
  return bus;
}

// A failed call returns 0 and overwrites `error`; a property of another type also returns 0 but
// leaves `error` alone.
unsigned ReadUintProperty(GDBusConnection* bus, const char* name, std::string& error) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) {
    error = std::string("reading ScreenCast.") + name + ": " + TakeError(e);
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const unsigned v = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return v;
}

}  // namespace

TScreenCastInfo ReadScreenCastInfo() {
  TScreenCastInfo info;
  GMainContext* context = g_main_context_new();
  if (GDBusConnection* bus = ConnectBus(context, info.Error)) {
    // Each failing read overwrites info.Error, so only the last failure is kept; failed fields
    // stay 0.
    info.Version = ReadUintProperty(bus, "version", info.Error);
    info.SourceTypes = ReadUintProperty(bus, "AvailableSourceTypes", info.Error);
    info.CursorModes = ReadUintProperty(bus, "AvailableCursorModes", info.Error);
    g_object_unref(bus);
  }
  g_main_context_unref(context);
  return info;
}

// --- the portal session ------------------------------------------------------------

struct TPortalSession::TImpl {
  GMainContext* Context = g_main_context_new();
  GDBusConnection* Bus = nullptr;
  // E.g. unique name ":1.42" becomes "1_42".
  std::string Sender;  // the unique name as request paths spell it
  std::string Session;
  // Counts tokens so every request gets its own path.
  int Requests = 0;

  ~TImpl() {
    // Closes the portal session before the connection goes; the reply and any error are ignored.
    if (Bus && !Session.empty()) {
      GVariant* r = g_dbus_connection_call_sync(Bus, kPortal, Session.c_str(), "org.freedesktop.portal.Session",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                nullptr);
      if (r) g_variant_unref(r);
    }
    if (Bus) g_object_unref(Bus);
    g_main_context_unref(Context);
  }

  struct TResponse {
    bool Done = false;
    // Starts at a failure code, so a Response that never came reads as failed; the portal answers
    // 0 on success and 1 when declined.
    unsigned Code = 2;
    GVariant* Results = nullptr;
  };

  static void OnResponse(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                         gpointer data) {
    auto* r = static_cast<TResponse*>(data);
    // Results receives a new reference that the caller of Request must release.
    g_variant_get(parameters, "(u@a{sv})", &r->Code, &r->Results);
    r->Done = true;
  }

  // Calls a ScreenCast method that answers through a Request object and
  // waits for its Response. `leading` holds the method's arguments before
  // the options (a tuple, consumed), `options` the options without the
  // handle token.
  bool Request(const char* method, GVariant* leading, GVariantBuilder* options, unsigned& code, GVariant*& results,
               std::string& error) {
    const std::string token = "vexa" + std::to_string(++Requests);
    // E.g. "/org/freedesktop/portal/desktop/request/1_42/vexa3" for the third request; the portal
    // builds the same path from the handle_token below.
    const std::string path = std::string(kPortalPath) + "/request/" + Sender + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    TResponse response;
    g_main_context_push_thread_default(Context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        Bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &TImpl::OnResponse, &response, nullptr);
    // Subscribed before the call (the bus handles the match rule first), so
    // the answer cannot be missed.
    GError* e = nullptr;
    GVariant* reply = nullptr;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    if (leading) {
      GVariantIter it;
      g_variant_iter_init(&it, leading);
      // The leading tuple's items are copied one by one so the options can follow as the last
      // argument; the tuple itself is released afterwards.
      while (GVariant* child = g_variant_iter_next_value(&it)) {
        g_variant_builder_add_value(&args, child);
        g_variant_unref(child);
      }
      g_variant_unref(leading);
    }
    g_variant_builder_add_value(&args, g_variant_builder_end(options));
    reply = g_dbus_connection_call_sync(Bus, kPortal, kPortalPath, kScreenCast, method, g_variant_builder_end(&args),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    bool ok = reply != nullptr;
    if (!reply) error = std::string(method) + ": " + TakeError(e);
    if (reply) g_variant_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls without blocking and sleeps 2 ms when nothing is pending, for at most 30 s.
    while (ok && !response.Done && std::chrono::steady_clock::now() < deadline)
      if (!g_main_context_iteration(Context, FALSE)) g_usleep(2000);
    // `response` lives on this stack frame, so the subscription must be removed before returning.
    g_dbus_connection_signal_unsubscribe(Bus, subscription);
    g_main_context_pop_thread_default(Context);
    if (ok && !response.Done) {
      error = std::string(method) + ": no answer from the portal in 30 s";
      ok = false;
    }
    // Code and Results are handed out even on failure; Results is null when no Response came.
    code = response.Code;
    results = response.Results;
    if (ok && code != 0) {
      error = std::string(method) + " answered " + std::to_string(code) + (code == 1 ? " (declined)" : " (failed)");
      ok = false;
    }
    return ok;
  }
};

TPortalSession::TPortalSession() : Impl_(std::make_unique<TImpl>()) {
  Impl_->Bus = ConnectBus(Impl_->Context, Error_);
  if (!Impl_->Bus) return;
  // The +1 drops the leading ':' of the unique name.
  std::string sender = g_dbus_connection_get_unique_name(Impl_->Bus) + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  Impl_->Sender = sender;
}

TPortalSession::~TPortalSession() = default;

bool TPortalSession::Start(TCursorMode cursor, unsigned persistMode, const std::string& restoreToken) {
  if (!Impl_->Bus) return false;
  GVariant* results = nullptr;
  GVariantBuilder options;

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("vexatest"));
  // CreateSession, SelectSources and Start must run in this order, each using the session handle
  // from the first.
  if (!Impl_->Request("CreateSession", nullptr, &options, Response_, results, Error_)) return false;
  const char* session = nullptr;
  // "&s" borrows the string inside `results`, so it is copied into Session before `results` is
  // released.
  if (!g_variant_lookup(results, "session_handle", "&s", &session)) {
    Error_ = "CreateSession gave no session handle";
    g_variant_unref(results);
    return false;
  }
  Impl_->Session = session;
  g_variant_unref(results);

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
  // Asks for a single source.
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(static_cast<unsigned>(cursor)));
  // Persistence options are sent only when asked for, so a plain request stays unchanged.
  if (persistMode > 0) g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistMode));
  if (!restoreToken.empty())
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restoreToken.c_str()));
  if (!Impl_->Request("SelectSources", g_variant_ref_sink(g_variant_new("(o)", Impl_->Session.c_str())), &options,
                      Response_, results, Error_))
    return false;
  if (results) g_variant_unref(results);

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The empty string is Start's parent-window argument.
  if (!Impl_->Request("Start", g_variant_ref_sink(g_variant_new("(os)", Impl_->Session.c_str(), "")), &options,
                      Response_, results, Error_))
    return false;
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!streams || g_variant_n_children(streams) == 0) {
    Error_ = "Start gave no stream";
    if (streams) g_variant_unref(streams);
    g_variant_unref(results);
    return false;
  }
  GVariant* props = nullptr;
  // Only the first stream is used; Node_ gets its PipeWire node id.
  g_variant_get_child(streams, 0, "(u@a{sv})", &Node_, &props);
  // A missing position or size leaves that part of StreamRect_ unchanged.
  g_variant_lookup(props, "position", "(ii)", &StreamRect_.X, &StreamRect_.Y);
  g_variant_lookup(props, "size", "(ii)", &StreamRect_.Width, &StreamRect_.Height);
  g_variant_unref(props);
  g_variant_unref(streams);
  const char* token = nullptr;
  // Present only when the portal granted persistence; it can be passed to a later Start to skip
  // the selection.
  if (g_variant_lookup(results, "restore_token", "&s", &token)) RestoreToken_ = token;
  g_variant_unref(results);
  return true;
}

int TPortalSession::OpenPipeWireRemote() {
  if (!Impl_->Bus || Impl_->Session.empty()) return -1;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GError* e = nullptr;
  // The reply's handle is an index into the returned descriptor list, not a descriptor.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      Impl_->Bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", Impl_->Session.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &fds, nullptr, &e);
  if (!reply) {
    Error_ = "OpenPipeWireRemote: " + TakeError(e);
    return -1;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // g_unix_fd_list_get returns a duplicate owned by the caller, so releasing the list does not
  // close it.
  const int fd = fds ? g_unix_fd_list_get(fds, index, &e) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) Error_ = "OpenPipeWireRemote gave no descriptor";
  return fd;
}

// --- the PipeWire stream ---------------------------------------------------------------

struct TPipeWireFramesAccess {
  // Lets the static callbacks reach the owner's frame counter and end flag.
  static std::atomic<long>& Frames(TPipeWireFrames& f) { return f.Frames_; }
  static std::atomic<bool>& Ended(TPipeWireFrames& f) { return f.Ended_; }
};

struct TPipeWireFrames::TImpl {
  // The callbacks below run on the PipeWire loop thread; Lock guards Info, HaveFormat, Latest and
  // Error against the test thread's readers.
  TPipeWireFrames* Owner = nullptr;
  pw_thread_loop* Loop = nullptr;
  pw_context* Context = nullptr;
  pw_core* Core = nullptr;
  pw_registry* Registry = nullptr;
  pw_stream* Stream = nullptr;
  uint32_t Node = 0;
  spa_hook CoreListener{}, RegistryListener{}, StreamListener{};
  mutable std::mutex Lock;
  mutable std::condition_variable Arrived;
  spa_video_info_raw Info{};
  bool HaveFormat = false;
  TRgbImage Latest;
  std::string Error;

  static void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<TImpl*>(data);
    // Only errors on the core object end the stream; the first message is kept.
    if (id != PW_ID_CORE) return;
    std::lock_guard<std::mutex> guard(self->Lock);
    if (self->Error.empty()) self->Error = std::string("PipeWire: ") + (message ? message : std::strerror(-res));
    TPipeWireFramesAccess::Ended(*self->Owner) = true;
    self->Arrived.notify_all();
  }

  // The node going away ends the stream: the stream itself only pauses.
  static void OnGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<TImpl*>(data);
    // Only the removal of the streamed node ends the stream.
    if (id != self->Node) return;
    std::lock_guard<std::mutex> guard(self->Lock);
    TPipeWireFramesAccess::Ended(*self->Owner) = true;
    self->Arrived.notify_all();
  }

  static void OnState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<TImpl*>(data);
    // Only the error and unconnected states end the stream; an error message is recorded only for
    // the error state.
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    std::lock_guard<std::mutex> guard(self->Lock);
    if (state == PW_STREAM_STATE_ERROR && self->Error.empty())
      self->Error = std::string("PipeWire stream: ") + (error ? error : "error");
    TPipeWireFramesAccess::Ended(*self->Owner) = true;
    self->Arrived.notify_all();
  }

  static void OnParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<TImpl*>(data);
    // Acts only on the negotiated format, which must parse as raw video.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard<std::mutex> guard(self->Lock);
      self->Info = info;
      self->HaveFormat = true;
    }
    // Shared-memory buffers, mapped by the stream.
    uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Accepts memfd or plain memory buffers, which the stream maps because of MAP_BUFFERS, so
    // d.data is readable.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(self->Stream, params, 1);
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<TImpl*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->Stream);
    // With no buffer ready, nothing is requeued.
    if (!buffer) return;
    spa_buffer* b = buffer->buffer;
    const spa_data& d = b->datas[0];
    if (d.data && d.chunk && d.chunk->size > 0) {
      std::lock_guard<std::mutex> guard(self->Lock);
      const int w = static_cast<int>(self->Info.size.width), h = static_cast<int>(self->Info.size.height);
      // Without a chunk stride, rows are taken as packed 4-byte pixels.
      const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
      // Rejects a frame whose rows would pass the buffer's end, e.g. 1280x720 at stride 5120 needs
      // 3,686,400 bytes.
      if (self->HaveFormat && w > 0 && h > 0 && static_cast<size_t>(stride) * h <= d.maxsize) {
        TRgbImage& img = self->Latest;
        img.Width = w;
        img.Height = h;
        img.Pixels.resize(static_cast<size_t>(w) * h);
        const auto* base = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
        for (int y = 0; y < h; ++y) {
          const uint8_t* p = base + static_cast<size_t>(y) * stride;
          uint32_t* out = img.Pixels.data() + static_cast<size_t>(y) * w;
          for (int x = 0; x < w; ++x, p += 4) {
            uint8_t r, g, bl;
            // Picks bytes by the negotiated order, e.g. BGRx bytes 10 20 30 xx give 0x302010.
            switch (self->Info.format) {
              case SPA_VIDEO_FORMAT_RGBx:
              case SPA_VIDEO_FORMAT_RGBA: r = p[0], g = p[1], bl = p[2]; break;
              case SPA_VIDEO_FORMAT_xRGB:
              case SPA_VIDEO_FORMAT_ARGB: r = p[1], g = p[2], bl = p[3]; break;
              case SPA_VIDEO_FORMAT_xBGR:
              case SPA_VIDEO_FORMAT_ABGR: r = p[3], g = p[2], bl = p[1]; break;
              default: r = p[2], g = p[1], bl = p[0]; break;  // BGRx, BGRA
            }
            out[x] = (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | bl;
          }
        }
        // Counted under Lock, so WaitFrames sees the count and Latest together.
        ++TPipeWireFramesAccess::Frames(*self->Owner);
        self->Arrived.notify_all();
      }
    }
    // The buffer goes back to the stream whether or not it was copied.
    pw_stream_queue_buffer(self->Stream, buffer);
  }

  static const pw_core_events& CoreEvents() {
    // Built once, with only the callbacks used here and the event version.
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &OnCoreError;
      return e;
    }();
    return events;
  }

  static const pw_registry_events& RegistryEvents() {
    static const pw_registry_events events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = &OnGlobalRemove;
      return e;
    }();
    return events;
  }

  static const pw_stream_events& StreamEvents() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &OnState;
      e.param_changed = &OnParam;
      e.process = &OnProcess;
      return e;
    }();
    return events;
  }
};

namespace {

std::once_flag PipeWireInit;

}  // namespace

TPipeWireFrames::TPipeWireFrames(int fd, unsigned node) : Impl_(std::make_unique<TImpl>()) {
  // pw_init runs once per process, whatever the number of streams.
  std::call_once(PipeWireInit, [] { pw_init(nullptr, nullptr); });
  TImpl& s = *Impl_;
  s.Owner = this;
  s.Loop = pw_thread_loop_new("vexa-test-pw", nullptr);
  s.Context = pw_context_new(pw_thread_loop_get_loop(s.Loop), nullptr, 0);
  // Locked before the loop starts, so no callback runs until setup below is finished.
  pw_thread_loop_lock(s.Loop);
  pw_thread_loop_start(s.Loop);
  // On success the core takes over the descriptor; on failure it is closed below.
  s.Core = fd >= 0 ? pw_context_connect_fd(s.Context, fd, nullptr, 0) : nullptr;
  if (!s.Core) {
    s.Error = "cannot connect to the PipeWire remote";
    if (fd >= 0) close(fd);
    // Set so WaitFrames returns at once.
    Ended_ = true;
    pw_thread_loop_unlock(s.Loop);
    return;
  }
  pw_core_add_listener(s.Core, &s.CoreListener, &TImpl::CoreEvents(), &s);
  s.Node = node;
  s.Registry = pw_core_get_registry(s.Core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(s.Registry, &s.RegistryListener, &TImpl::RegistryEvents(), &s);
  s.Stream = pw_stream_new(s.Core, "vexa-test-frames",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  pw_stream_add_listener(s.Stream, &s.StreamListener, &TImpl::StreamEvents(), &s);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle minSize = SPA_RECTANGLE(1, 1), defSize = SPA_RECTANGLE(1280, 720),
                      maxSize = SPA_RECTANGLE(8192, 8192);
  const spa_fraction minRate = SPA_FRACTION(0, 1), defRate = SPA_FRACTION(30, 1), maxRate = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  // Offers eight 32-bit formats, BGRx as the default, any size from 1x1 to 8192x8192 and any rate
  // up to 1000/s.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  // AUTOCONNECT links the stream to `node`; MAP_BUFFERS maps buffer memory into d.data.
  if (pw_stream_connect(s.Stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                        1) < 0) {
    s.Error = "cannot connect a stream to PipeWire node " + std::to_string(node);
    Ended_ = true;
  }
  pw_thread_loop_unlock(s.Loop);
}

TPipeWireFrames::~TPipeWireFrames() {
  TImpl& s = *Impl_;
  // Torn down under the loop lock in reverse order of creation, then the loop thread stops before
  // the context and loop are freed.
  pw_thread_loop_lock(s.Loop);
  if (s.Stream) pw_stream_destroy(s.Stream);
  if (s.Registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.Registry));
  if (s.Core) pw_core_disconnect(s.Core);
  pw_thread_loop_unlock(s.Loop);
  pw_thread_loop_stop(s.Loop);
  pw_context_destroy(s.Context);
  pw_thread_loop_destroy(s.Loop);
}

bool TPipeWireFrames::Ok() const { return Error().empty(); }

std::string TPipeWireFrames::Error() const {
  // Returns a copy under the lock, since callbacks may set Error at any time.
  std::lock_guard<std::mutex> guard(Impl_->Lock);
  return Impl_->Error;
}

std::string TPipeWireFrames::Format() const {
  std::lock_guard<std::mutex> guard(Impl_->Lock);
  // Empty until a format is negotiated; otherwise the short format name and the size.
  if (!Impl_->HaveFormat) return {};
  const char* name = spa_debug_type_find_short_name(spa_type_video_format, Impl_->Info.format);
  return std::string(name ? name : "?") + " " + std::to_string(Impl_->Info.size.width) + "x" +
         std::to_string(Impl_->Info.size.height);
}

TRgbImage TPipeWireFrames::Latest() const {
  std::lock_guard<std::mutex> guard(Impl_->Lock);
  // A copy, so the caller keeps a whole frame while new ones arrive.
  return Impl_->Latest;
}

// `count` is the total number of frames since the stream started, not a number of new frames;
// returns false on timeout or when the stream ends first.
bool TPipeWireFrames::WaitFrames(long count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(Impl_->Lock);
  return Impl_->Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return Frames_.load() >= count || Ended_.load(); }) &&
         Frames_.load() >= count;
}

}  // namespace vexa::test
