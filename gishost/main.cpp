// gishost: the stand-in host. Owns a SQLite database and publishes its
// object model on the session bus until SIGINT or SIGTERM.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "Adaptor.h"
#include "Json.h"
#include "Model.h"

namespace {

using gishost::Dataset;
using gishost::Store;

constexpr char kUsage[] =
    "usage: gishost --db FILE                    serve FILE on the session bus until stopped\n"
    "       gishost --db FILE --import DATA.json replace FILE's content with DATA.json\n"
    "       gishost --db FILE --export DATA.json write FILE's content to DATA.json\n"
    "A FILE that does not exist is created with the sample data set.\n";

struct Options {
  std::string db, importFile, exportFile;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--db") options.db = argv[++i];
    else if (arg == "--import") options.importFile = argv[++i];
    else if (arg == "--export") options.exportFile = argv[++i];
    else return false;
  }
  return !options.db.empty() && (options.importFile.empty() || options.exportFile.empty());
}

// A new file gets the sample data; a failure leaves no file behind.
void CreateIfMissing(const std::string& path) {
  if (std::filesystem::exists(path)) return;
  try {
    Store(path).Replace(gishost::SampleDataset());
  } catch (...) {
    std::filesystem::remove(path);
    throw;
  }
  std::printf("gishost: created %s with the sample data set\n", path.c_str());
}

int signalPipe[2];

void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop from a notifier, outside the handler.
void QuitOnSignals(QCoreApplication& app) {
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe);
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Serve(QCoreApplication& app, const std::string& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "gishost: no session bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  gishost::Host host(std::make_unique<Store>(path));
  gishost::FaultPlan faults;
  faults.SetExitHandler([] { ::_exit(3); });
  gishost::Adaptor adaptor(host, faults, bus);
  if (!adaptor.Register()) {
    std::fprintf(stderr, "gishost: cannot register the host's objects: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  if (!bus.registerService(gishost::kServiceName)) {
    std::fprintf(stderr, "gishost: another host already owns %s on this bus\n", gishost::kServiceName);
    return 1;
  }
  QuitOnSignals(app);
  std::printf("gishost: serving %s on the session bus; stop with Ctrl+C\n", path.c_str());
  std::fflush(stdout);
  app.exec();
  bus.unregisterService(gishost::kServiceName);
  return 0;
}

int Run(QCoreApplication& app, const Options& options) {
  if (!options.importFile.empty()) {
    Dataset data = gishost::ReadJsonFile(options.importFile);
    const bool existed = std::filesystem::exists(options.db);
    try {
      Store(options.db).Replace(data);  // one transaction: all or nothing
    } catch (...) {
      if (!existed) std::filesystem::remove(options.db);
      throw;
    }
    std::printf("gishost: imported %s into %s\n", options.importFile.c_str(), options.db.c_str());
    return 0;
  }
  CreateIfMissing(options.db);
  if (!options.exportFile.empty()) {
    gishost::WriteJsonFile(Store(options.db).Load(), options.exportFile);
    std::printf("gishost: exported %s to %s\n", options.db.c_str(), options.exportFile.c_str());
    return 0;
  }
  return Serve(app, options.db);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return Run(app, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gishost: %s\n", e.what());
    return 1;
  }
}
