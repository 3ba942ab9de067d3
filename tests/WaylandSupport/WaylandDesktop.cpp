/*
 * Implements the test desktop helpers by running outside programs through RunProgram: swaymsg with
 * raw JSON for outputs, windows and commands, grim for PPM screenshots parsed into TRgbImage, and
 * the script named by VEXA_WAYLAND_CONTROL to stop and start parts. The portal's output chooser is
 * steered through two files in XDG_RUNTIME_DIR: chooser-answer, written or removed here, and
 * chooser-asked, whose lines are counted. Failures a test should see go to ADD_FAILURE, a
 * non-fatal gtest failure, so the helper returns an empty or false result and the test goes on.
 */
#include "WaylandSupport/WaylandDesktop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "WaylandSupport/ProgramRun.h"

namespace vexa::test {

namespace {

// An unset variable reads as an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A failed swaymsg gives an empty array. A reply that is one object, as get_tree's is, is wrapped
// into a one-element array, so callers always get an array.
QJsonArray SwayQuery(const char* type) {
  const TProgramResult r = RunProgram({"swaymsg", "-r", "-t", type});
  if (r.Status != 0) return {};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.Out));
  return doc.isArray() ? doc.array() : QJsonArray{QJsonValue(doc.object())};
}

// Missing keys read as 0.
TRect RectOf(const QJsonObject& o) {
  const QJsonObject r = o.value("rect").toObject();
  return {r.value("x").toInt(), r.value("y").toInt(), r.value("width").toInt(), r.value("height").toInt()};
}

// Depth-first: the node itself, then its tiled children, then its floating ones; the first match
// wins.
bool FindWindow(const QJsonObject& node, const QString& appId, TRect& rect) {
  if (node.value("app_id").toString() == appId) {
    rect = RectOf(node);
    return true;
  }
  for (const char* list : {"nodes", "floating_nodes"})
    for (const QJsonValue& child : node.value(list).toArray())
      if (FindWindow(child.toObject(), appId, rect)) return true;
  return false;
}

// A binary PPM (P6, maxval 255) as grim writes it.
TRgbImage ParsePpm(const std::string& data) {
  TRgbImage image;
  std::istringstream in(data);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  // Only 8-bit P6 is accepted; anything else yields an empty image.
  if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255) return image;
  // Skips the single whitespace byte after maxval, where the pixel bytes begin.
  in.get();
  const size_t offset = static_cast<size_t>(in.tellg());
  // The body must hold three bytes per pixel; a 4x2 picture needs 24 bytes after the header.
  if (data.size() < offset + static_cast<size_t>(w) * h * 3) return image;
  image.Width = w;
  image.Height = h;
  image.Pixels.resize(static_cast<size_t>(w) * h);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
  // Each R, G, B triple is packed into 0xRRGGBB.
  for (size_t i = 0; i < image.Pixels.size(); ++i, p += 3)
    image.Pixels[i] = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  return image;
}

TRgbImage Grim(std::vector<std::string> args, bool cursor) {
  // Yields, for example, "grim -t ppm -o NAME -c -", where "-" sends the picture to stdout.
  args.insert(args.begin(), {"grim", "-t", "ppm"});
  if (cursor) args.push_back("-c");
  args.push_back("-");
  const TProgramResult r = RunProgram(args);
  if (r.Status != 0) {
    ADD_FAILURE() << "grim failed (" << r.Status << "): " << r.Err;
    return {};
  }
  return ParsePpm(r.Out);
}

bool Control(const std::string& action, const std::string& part) {
  // The control script is run through bash with "--control", the action and the part name.
  const TProgramResult r = RunProgram({"bash", Env("VEXA_WAYLAND_CONTROL"), "--control", action, part});
  if (r.Status != 0) ADD_FAILURE() << "wayland-env.sh --control " << action << " " << part << ": " << r.Err;
  return r.Status == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

// The marker variable is checked first, then the three variables the helpers rely on.
std::string WaylandSkipReason() {
  if (Env("VEXA_WAYLAND_ENV") != "1")
    return "not on the Wayland test desktop (run under scripts/wayland-env.sh; CTest does so for the Wayland "
           "suites)";
  if (Env("WAYLAND_DISPLAY").empty() || Env("SWAYSOCK").empty() || Env("VEXA_WAYLAND_CONTROL").empty())
    return "the Wayland test desktop's environment is incomplete (WAYLAND_DISPLAY, SWAYSOCK, VEXA_WAYLAND_CONTROL)";
  return {};
}

std::string WaylandDir() { return Env("VEXA_WAYLAND_DIR"); }

int TRgbImage::Luma(int x, int y) const {
  const uint32_t p = At(x, y);
  // The integer weights sum to 1000: white gives 255, and pure red gives 299*255/1000 = 76.
  return static_cast<int>((299 * ((p >> 16) & 255) + 587 * ((p >> 8) & 255) + 114 * (p & 255)) / 1000);
}

bool TRgbImage::SavePng(const std::string& path) const {
  // Each row is copied whole, Width pixels of 4 bytes, since both hold one 32-bit word per pixel.
  QImage image(Width, Height, QImage::Format_RGB32);
  for (int y = 0; y < Height; ++y)
    std::memcpy(image.scanLine(y), Pixels.data() + static_cast<size_t>(y) * Width, static_cast<size_t>(Width) * 4);
  return image.save(QString::fromStdString(path), "PNG");
}

bool SwayCommand(const std::string& command, std::string* error) {
  const TProgramResult r = RunProgram({"swaymsg", "-r", "--", command});
  // ok starts from the exit status; any reply entry without success clears it, and `error` keeps
  // the last failing entry's message.
  bool ok = r.Status == 0;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.Out));
  for (const QJsonValue& v : doc.array()) {
    if (!v.toObject().value("success").toBool()) {
      ok = false;
      if (error) *error = v.toObject().value("error").toString().toStdString();
    }
  }
  // With no message from the reply, stderr is used, or stdout when stderr is empty.
  if (!ok && error && error->empty()) *error = r.Err.empty() ? r.Out : r.Err;
  return ok;
}

std::vector<TOutputInfo> SwayOutputs() {
  std::vector<TOutputInfo> outputs;
  for (const QJsonValue& v : SwayQuery("get_outputs")) {
    const QJsonObject o = v.toObject();
    outputs.push_back({o.value("name").toString().toStdString(), RectOf(o), o.value("active").toBool()});
  }
  return outputs;
}

bool SwayWindowRect(const std::string& appId, TRect& rect) {
  const QJsonArray tree = SwayQuery("get_tree");
  // The first element of the array is the tree's root.
  return !tree.isEmpty() && FindWindow(tree.first().toObject(), QString::fromStdString(appId), rect);
}

// The new output goes right of the rightmost one: a single 1280-wide output at 0 gives position
// 1280,0. It is found as the first output whose name was not listed before.
std::string AddOutput(int width, int height) {
  std::vector<TOutputInfo> before = SwayOutputs();
  int right = 0;
  for (const TOutputInfo& o : before) right = std::max(right, o.Rect.X + o.Rect.Width);
  if (!SwayCommand("create_output")) return {};
  for (const TOutputInfo& o : SwayOutputs()) {
    bool known = false;
    for (const TOutputInfo& b : before) known = known || b.Name == o.Name;
    if (!known) return ConfigureOutput(o.Name, width, height, right, 0) ? o.Name : std::string();
  }
  return {};
}

bool ConfigureOutput(const std::string& name, int width, int height, int x, int y) {
  std::string error;
  // Yields, for example, "output NAME mode 1024x768 position 1280 0".
  const bool ok = SwayCommand("output " + name + " mode " + std::to_string(width) + "x" + std::to_string(height) +
                                  " position " + std::to_string(x) + " " + std::to_string(y),
                              &error);
  if (!ok) ADD_FAILURE() << "output " << name << ": " << error;
  return ok;
}

TRgbImage Screenshot(bool cursor) { return Grim({}, cursor); }

TRgbImage ScreenshotOutput(const std::string& output, bool cursor) { return Grim({"-o", output}, cursor); }

TRgbImage ScreenshotRect(const TRect& r, bool cursor) {
  // grim's geometry reads "X,Y WxH", for example "200,150 320x240".
  return Grim({"-g", std::to_string(r.X) + "," + std::to_string(r.Y) + " " + std::to_string(r.Width) + "x" +
                         std::to_string(r.Height)},
              cursor);
}

bool StopPart(const std::string& part) { return Control("stop", part); }
bool StartPart(const std::string& part) { return Control("start", part); }

// The answer is one line. Decline leaves the file empty, and Reset removes it.
void ChooseOutput(const std::string& output) { WriteFile(Env("XDG_RUNTIME_DIR") + "/chooser-answer", output + "\n"); }
void DeclineOutputChoice() { WriteFile(Env("XDG_RUNTIME_DIR") + "/chooser-answer", ""); }
void ResetOutputChoice() { std::remove((Env("XDG_RUNTIME_DIR") + "/chooser-answer").c_str()); }

// Counts one question per line; a missing file counts 0.
int OutputChoiceCount() {
  std::ifstream in(Env("XDG_RUNTIME_DIR") + "/chooser-asked");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace vexa::test
