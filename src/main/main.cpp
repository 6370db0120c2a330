// ovry-client-gui: start-up for now is flags, paths, migration and the
// configuration file, then the tunnel client until the process is told to
// stop. The dashboard, tray and controller take over this file's later steps.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log_buf.h"
#include "base/rfc3339.h"
#include "base/task.h"
#include "main/exe_path.h"
#include "main/flags.h"
#include "main/session_factory.h"
#include "proxy/client.h"
#include "route/route.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Any other name, an empty one included, selects smart mode.
ovry::route::Mode modeFromName(const std::string& name) {
  if (name == "global") return ovry::route::ModeGlobal;
  if (name == "direct") return ovry::route::ModeDirect;
  return ovry::route::ModeSmart;
}

// Five candidate folders of earlier installs, under the per-user programs folder and both
// program-files folders. An unset variable leaves a relative path that starts at the next part.
std::vector<fs::path> oldInstallFolders() {
  std::vector<fs::path> out;
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto join = [](const std::string& base, std::initializer_list<const char*> parts) {
    fs::path p(base);
    // u8path reads each part as UTF-8, so names outside ASCII are not taken in the narrow locale
    // encoding.
    for (const char* part : parts) p /= fs::u8path(part);
    return p;
  };
  const std::string local = env("LocalAppData"), pf = env("ProgramFiles"), pf86 = env("ProgramFiles(x86)");
  out.push_back(join(local, {"Programs", "岚桥客户端"}));
  out.push_back(join(local, {"Programs", "云隼客户端"}));
  out.push_back(join(pf, {"岚桥客户端"}));
  out.push_back(join(pf86, {"岚桥客户端"}));
  out.push_back(join(pf, {"云隼客户端"}));
  return out;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovry;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Messages show only the file name, and an empty argv falls back to a fixed name.
  std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "ovry-client-gui";
  auto parsed = cli::parseFlags(program, args);
  // Help and flag errors end the process here, before any file is touched.
  if (parsed.exitStatus >= 0) {
    std::cerr << parsed.output;
    return parsed.exitStatus;
  }

  // If the executable path comes back empty, the config and data paths become relative to the
  // working directory.
  fs::path exeDir = cli::executablePath().parent_path();
  fs::path cfgPath = parsed.flags.config.empty() ? exeDir / "client-config.json" : fs::path(parsed.flags.config);
  fs::path dataDir = exeDir / "data";

  auto migratedFrom = app::MigrateConfigFromOldInstall(cfgPath, dataDir, oldInstallFolders());
  if (!migratedFrom.empty()) say("migrated configuration from " + migratedFrom.string());

  std::error_code ec;
  // Taken after migration, so a file the migration wrote is not treated as missing. An error from
  // exists counts as missing.
  bool existed = fs::exists(cfgPath, ec);
  auto loaded = app::LoadConfig(cfgPath);
  if (!loaded) {
    std::cerr << "load config " << cfgPath.string() << ":\n" << loaded.error().message() << "\n";
    return 1;
  }
  app::Config cfg = *loaded;
  if (!existed) {
    if (auto r = app::SaveConfig(cfgPath, cfg); r.ok())
      say("wrote the default configuration to " + cfgPath.string());
    else
      say("could not write " + cfgPath.string() + ": " + r.error().message());
  }

  auto logs = app::NewLogBuf(app::kLogLines);
  auto log = [logs](const std::string& line) {
    logs->Add(line);
    say(line);
  };
  // Installed before the tunnel task is spawned, so a fault there reaches both the log buffer and
  // standard output.
  setTaskFaultHook([log](std::string_view task, std::string_view what) {
    log(fmt::format("{} panicked: {}", task, what));
  });

  auto issues = cfg.Validate();
  if (!issues.empty()) {
    std::string joined;
    for (const auto& i : issues) joined += (joined.empty() ? "" : "; ") + i;
    say("configuration " + cfgPath.string() + " is not complete: " + joined);
    say("fill in serverAddr and password there, then start again");
    return 0;
  }

  // A single thread runs everything, the signal handler included, which is why status and client
  // are shared with no lock.
  asio::io_context io(1);
  proxy::Config pc;
  pc.ServerAddr = cfg.ServerAddr;
  pc.Password = cfg.Password;
  pc.SNI = cfg.SNI;
  pc.Insecure = cfg.Insecure;
  pc.LocalAddr = cfg.LocalAddr;
  pc.HTTPLocalAddr = cfg.HTTPLocalAddr;
  pc.Mode = modeFromName(cfg.Mode);
  pc.OnEvent = log;
  pc.sessionFactory = cli::sessionFactory();

  int status = 0;
  std::shared_ptr<proxy::Client> client;
  Event stopping;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The signal may arrive while New is still running and client is null. Setting stopping lets
  // runTunnel close the client as soon as it has one.
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    say("stopping");
    stopping.set();
    if (client) (void)client->Close();
  });

  say(fmt::format("connecting to {} ...", cfg.ServerAddr));
  // A named closure: it must outlive the coroutine that refers to its captures.
  auto runTunnel = [&]() -> asio::awaitable<void> {
    auto r = co_await proxy::Client::New(pc, &stopping);
    if (!r) {
      log("start failed: " + r.error().message());
      status = 1;
      // Cancelling the signal wait leaves io with no work, so io.run returns and main exits with
      // status.
      signals.cancel();
      co_return;
    }
    client = *r;
    // Handles a stop signal that came while New was still connecting.
    if (stopping.isSet()) (void)client->Close();
    (void)co_await client->Run();
    signals.cancel();
  };
  spawnGuarded(io.get_executor(), "tunnel", runTunnel());
  // Returns only after the tunnel task has ended and the signal wait has completed or been
  // cancelled.
  io.run();
  return status;
}
