// kestrim-demo-services --data DIR [--port P] [--fault NAME] [--throttle BYTES_PER_SECOND]
//                       [--self-update INSTALLER]
// kestrim-demo-services --preinstall ROOT --product installed|reinstall|pending
// kestrim-demo-services --help
//
// Everything the installer talks to, on 127.0.0.1, for the demo and the end-to-end tests:
// builds a demo component set in DIR (a real 7z archive of a small product whose "Setup.exe"
// installs its files and registers its version with kestrim-reg, and a "KestrimStore.exe" that
// joins IPC as the store), then serves over HTTPS (a CA made at start, written to DIR/ca.pem)
// the self-update policy, client-update, recall and app-detail services, the diagnosis upload
// (each archive kept in DIR/uploads and listed in DIR/uploads.log), any other POST and the
// download host with ranges; a plain TCP port stands in for the
// analytics collector and keeps what it receives. Prints its addresses as one JSON line, then
// serves until SIGINT or SIGTERM.
//
// The faults it can play are the table kFaults below; --help lists them with the options. A
// fault it does not know, or any other wrong command line, is refused with exit code 64 before
// anything is served, so a misspelt fault never passes for a run without one.
//
// The recall service answers the support group 10001 with a link to "/group" on this host; the
// app-detail service answers any package as "Demo App" (game type 0) with its icon at
// "/download/icon.png", a 96 x 96 PNG. The download host also serves four carousel pictures,
// "/carousel/{0..3}.png", whose addresses are printed as "carousel_urls" (for the install
// setting "carousel_image_url").
//
// With --self-update the policy service says an update is due and the download host serves
// INSTALLER (a newer installer, made with kestrim-trailer) as "/download/KestrimInstaller.exe".
//
// With --preinstall it serves nothing: it puts the demo product into the sandbox root ROOT as an
// install leaves it, complete ("installed"), in need of a re-install ("reinstall") or with its
// registration unfinished ("pending"), prints what it wrote as one JSON line and exits.
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text/md5.h"
#include "tests/support/analytics/test_collector.h"
#include "tests/support/http/test_ca.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/uikit/test_png.h"
#include "tools/kestrim-demo-services/demo_pictures.h"
#include "tools/kestrim-demo-services/demo_product.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The names in a 7z archive, in order; empty when it cannot be read.
json ArchiveEntries(const fs::path& file) {
  json names = json::array();
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  if (archive_read_open_filename(a, file.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      names.push_back(archive_entry_pathname(entry));
      archive_read_data_skip(a);
    }
  }
  archive_read_free(a);
  return names;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Appends each event the collector decoded to a log, one JSON line per event, as they arrive.
void LogCollectedEvents(const testing_support::TestCollector& collector, const fs::path& log) {
  std::size_t written = 0;
  for (;;) {
    const auto events = collector.events();
    for (; written < events.size(); ++written) {
      std::ofstream(log, std::ios::app) << json{{"event", events[written].event_code},
                                                {"params", events[written].params}}.dump()
                                        << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

struct Fault {
  const char* name;
  const char* effect;
};

// Every fault the services can play, as --fault takes it.
constexpr Fault kFaults[] = {
    {"client-update-500", "the client-update service fails"},
    {"wrong-md5", "the component list names a wrong MD5 digest"},
    {"setup-fails", "the component's \"Setup.exe\" exits with 5"},
    {"setup-leaves-open", "two components, the client and \"Engine\" (type 2): the client's \"Setup.exe\" leaves a "
                          "file it installs writable by everyone"},
    {"download-held", "the download host holds the archive's last byte until the client goes"},
    {"recall-500", "the recall service fails (the built-in support group stays)"},
    {"recall-not-json", "the recall service answers no JSON (the built-in support group stays)"},
    {"recall-stall", "the recall service answers only after 20 s"},
    {"policy-stall", "the downloader-policy service answers only after 8 s"},
    {"app-detail-500", "the app-detail service fails (no app detail)"},
    {"app-detail-not-json", "the app-detail service answers no JSON (no app detail)"},
    {"icon-404", "the app's icon is not found (the skin's logo stays)"},
    {"icon-not-png", "the app's icon is no picture (the skin's logo stays)"},
    {"carousel-404", "the second carousel picture is not found (the skin's pictures stay)"},
    {"carousel-not-png", "the second carousel picture is an HTML page (the skin's pictures stay)"},
};

bool KnownFault(const std::string& name) {
  for (const Fault& f : kFaults) {
    if (name == f.name) return true;
  }
  return false;
}

std::string KnownFaultNames() {
  std::string names;
  for (const Fault& f : kFaults) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

constexpr char kUsage[] =
    "usage: kestrim-demo-services --data DIR [--port P] [--fault NAME] [--throttle BPS]"
    " [--self-update INSTALLER]\n"
    "       kestrim-demo-services --preinstall ROOT --product installed|reinstall|pending\n"
    "       kestrim-demo-services --help\n";

void PrintHelp() {
  std::cout << kUsage
            << "\n"
               "Serves the maker's services over HTTPS, the download host and an analytics collector on\n"
               "127.0.0.1 with a demo component set, prints their addresses as one JSON line and serves\n"
               "until SIGINT or SIGTERM.\n"
               "\n"
               "options:\n"
               "  --data DIR                 folder for the component set, the CA, the logs and the uploads\n"
               "  --port P                   the services' port (default: any free port)\n"
               "  --fault NAME               play one of the faults below\n"
               "  --throttle BPS             the download host sends at most BPS bytes a second\n"
               "  --self-update INSTALLER    the policy service says a newer installer is due and serves\n"
               "                             INSTALLER (made with kestrim-trailer)\n"
               "  --preinstall ROOT          serve nothing: put the demo product into the sandbox root\n"
               "                             ROOT, print what was written as JSON and exit\n"
               "  --product installed|reinstall|pending\n"
               "                             with --preinstall: a complete product, one that needs a\n"
               "                             re-install, or one an interrupted install left with its\n"
               "                             registration pending (a run installs it again)\n"
               "  --help                     this text\n"
               "\n"
               "faults:\n";
  for (const Fault& f : kFaults) {
    std::string name = f.name;
    name.resize(std::max<std::size_t>(name.size() + 2, 26), ' ');
    std::cout << "  " << name << " " << f.effect << "\n";
  }
}

// A whole decimal number; false for anything else (the command line is refused).
template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

std::atomic<bool> g_stop{false};

// The faults "<service>-500" (an error) and "<service>-not-json" (a page that is no JSON); true
// when one of them answered.
bool ServiceFault(const std::string& fault, const std::string& service, httplib::Response& res) {
  if (fault == service + "-500") {
    res.status = 500;
    res.set_content("demo fault", "text/plain");
    return true;
  }
  if (fault == service + "-not-json") {
    res.set_content("<html>demo fault</html>", "text/html");
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the stopper thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  fs::path data;
  int port = 0;
  std::string fault;
  long throttle = 0;
  fs::path self_update;
  fs::path preinstall;
  std::string product;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--help") {
      PrintHelp();
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "option " << key << " needs a value\n" << kUsage;
      return 64;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (key == "--data") data = value;
    else if (key == "--port") ok = ParseNumber(value, &port) && port >= 0 && port <= 65535;
    else if (key == "--fault") fault = value;
    else if (key == "--throttle") ok = ParseNumber(value, &throttle) && throttle >= 0;
    else if (key == "--self-update") self_update = value;
    else if (key == "--preinstall") preinstall = value;
    else if (key == "--product") product = value;
    else {
      std::cerr << "unknown option " << key << "\n" << kUsage;
      return 64;
    }
    if (!ok) {
      std::cerr << "option " << key << ": not a valid number: " << value << "\n";
      return 64;
    }
  }
  if (!fault.empty() && !KnownFault(fault)) {
    std::cerr << "unknown fault " << fault << "; known faults: " << KnownFaultNames() << "\n";
    return 64;
  }
  demo::InstalledProduct installed{};
  const bool preinstall_ok = !preinstall.empty() && data.empty() && demo::ParseInstalledProduct(product, &installed);
  if (preinstall.empty() ? data.empty() || !product.empty() : !preinstall_ok) {
    std::cerr << kUsage;
    return 64;
  }
  if (!preinstall.empty()) {
    try {
      std::cout << demo::PreinstallProduct(preinstall, installed, fs::canonical("/proc/self/exe").parent_path()).dump()
                << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "kestrim-demo-services: " << e.what() << "\n";
      return 1;
    }
  }
  try {
    fs::create_directories(data / "download");
    data = fs::canonical(data);
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const fs::path archive = data / "download" / "Kestrim.7z";
    testing_support::Write7z(archive, demo::ClientComponent(bin, demo::kProductVersion, fault == "setup-fails" ? 5 : 0,
                                                            fault == "setup-leaves-open"));
    const std::string archive_bytes = ReadFile(archive);
    std::string md5 = base::FileMd5Hex(archive);
    if (fault == "wrong-md5") md5 = std::string(32, '0');
    // The second component, listed after the client.
    std::string engine_bytes;
    if (fault == "setup-leaves-open") {
      const fs::path engine = data / "download" / (std::string(demo::kEngineName) + ".7z");
      testing_support::Write7z(engine, demo::EngineComponent());
      engine_bytes = ReadFile(engine);
    }

    testing_support::TestCa ca("Kestrim Demo CA");
    ca.WritePem(data / "ca.pem");
    const testing_support::IssuedCert issued = ca.Issue();
    fs::create_directories(data / "tls");
    std::ofstream(data / "tls" / "server.pem") << PemOf(issued.cert.get());
    {
      std::ofstream key(data / "tls" / "server.key");
      fs::permissions(data / "tls" / "server.key", fs::perms::owner_read | fs::perms::owner_write);
      key << PemOf(issued.key.get());
    }
    httplib::SSLServer server((data / "tls" / "server.pem").c_str(), (data / "tls" / "server.key").c_str());
    fs::remove(data / "tls" / "server.key");
    if (!server.is_valid()) throw std::runtime_error("TLS server set-up failed");
    // As production web servers do: a reply's headers and body, written separately, go out at
    // once instead of waiting on the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);

    const fs::path request_log = data / "requests.log";
    std::mutex log_mutex;
    auto log_request = [&](const httplib::Request& req) {
      std::lock_guard lock(log_mutex);
      std::ofstream(request_log, std::ios::app) << req.method << " " << req.path << " " << req.body << "\n";
    };
    int bound = port;
    const std::string base_url = "https://127.0.0.1:";

    const std::string new_installer = self_update.empty() ? std::string() : ReadFile(self_update);
    if (!self_update.empty() && new_installer.empty()) throw std::runtime_error("cannot read " + self_update.string());
    server.Post("/pc_rjf/devav_get_downloader_policy", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      if (fault == "policy-stall") {
        for (int i = 0; i < 80 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const bool due = !new_installer.empty();
      const std::string url = due ? base_url + std::to_string(bound) + "/download/KestrimInstaller.exe" : "";
      res.set_content(json{{"msg", "SUCCESS"},
                           {"data", {{"need_update", due ? 1 : 0}, {"policy_id", 1}, {"supply_id", 1}, {"download_url", url}}}}
                          .dump(),
                      "application/json");
    });
    server.Get("/download/KestrimInstaller.exe", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      if (new_installer.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(new_installer, "application/octet-stream");
    });
    server.Post("/v3/devav_client_update", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      if (fault == "client-update-500") {
        res.status = 500;
        res.set_content("demo fault", "text/plain");
        return;
      }
      json component = {{"size", archive_bytes.size()}, {"type", 1}, {"name", "Kestrim"},
                        {"url", base_url + std::to_string(bound) + "/download/Kestrim.7z"},
                        {"md5", md5}, {"version", demo::kProductVersion}};
      json components = json::array({component});
      if (!engine_bytes.empty()) {
        components.push_back({{"size", engine_bytes.size()}, {"type", 2}, {"name", demo::kEngineName},
                              {"url", base_url + std::to_string(bound) + "/download/" + demo::kEngineName + ".7z"},
                              {"md5", base::Md5Hex(engine_bytes)}, {"version", demo::kProductVersion}});
      }
      res.set_content(json{{"code", 0}, {"data", {{"version", demo::kProductVersion}, {"components", components}}}}
                          .dump(),
                      "application/json");
    });
    server.Post("/pcrjfopen/devav_recall", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      if (ServiceFault(fault, "recall", res)) return;
      if (fault == "recall-stall") {
        // A service that hangs, not one that is down: the client waits on a connection that stays.
        for (int i = 0; i < 200 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const std::string link = base_url + std::to_string(bound) + "/group";
      const json group = json::array({{{"pellow_number", 10001}, {"pellow_group_link", link}}});
      res.set_content(json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", group.dump()}}}}})}}})}}
                          .dump(),
                      "application/json");
    });
    server.Post("/pc_rjf_client/devav_get_app_detail", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      if (ServiceFault(fault, "app-detail", res)) return;
      std::string package = "com.demo.app";
      try {
        package = json::parse(req.body).at("pkg_name").get<std::string>();
      } catch (const json::exception&) {
      }
      json detail = {{"pkg_name", package}, {"app_name", "Demo App"}, {"icon", ""},
                     {"downloader_icon", base_url + std::to_string(bound) + "/download/icon.png"},
                     {"game_type", 0}, {"developer", "Kestrim demo"}};
      res.set_content(json{{"data", {{"apps", {{package, detail}}}}}}.dump(), "application/json");
    });
    const std::string icon = testing_support::SolidPng(96, 96, 0xff2d8cf0);
    server.Get("/download/icon.png", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      if (fault == "icon-404") {
        res.status = 404;
        return;
      }
      if (fault == "icon-not-png") {
        res.set_content("<html>not a picture</html>", "image/png");
        return;
      }
      res.set_content(icon, "image/png");
    });
    // The download host: byte ranges are answered by the library from the provider.
    server.Get("/download/Kestrim.7z", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      res.set_content_provider(archive_bytes.size(), "application/octet-stream",
                               [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t chunk = std::min<size_t>(length, 16 * 1024);
                                 // A download that stays under way until the installer ends it.
                                 if (fault == "download-held" && offset + chunk >= archive_bytes.size()) {
                                   chunk = archive_bytes.size() - 1 - offset;
                                   if (chunk == 0) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     return !g_stop && sink.is_writable();
                                   }
                                 }
                                 if (throttle > 0) {
                                   chunk = std::min<size_t>(chunk, std::max<long>(throttle / 10, 1));
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 }
                                 return sink.write(archive_bytes.data() + offset, chunk);
                               });
    });
    server.Get("/download/" + std::string(demo::kEngineName) + ".7z",
               [&](const httplib::Request& req, httplib::Response& res) {
                 log_request(req);
                 if (engine_bytes.empty()) {
                   res.status = 404;
                   return;
                 }
                 res.set_content(engine_bytes, "application/octet-stream");
               });
    // The carousel pictures, the second one broken by the carousel faults.
    std::vector<std::string> carousel;
    for (int i = 0; i < 4; ++i) carousel.push_back(demo::CarouselPicture(i));
    server.Get(R"(/carousel/([0-3])\.png)", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      const int index = std::stoi(req.matches[1]);
      if (index == 1 && fault == "carousel-404") {
        res.status = 404;
      } else if (index == 1 && fault == "carousel-not-png") {
        res.set_content("<html><body>not a picture</body></html>", "image/png");
      } else {
        res.set_content(carousel[index], "image/png");
      }
    });
    // The diagnosis upload: the multipart form's "file" part is kept as uploads/<n>.7z and
    // listed in uploads.log (one JSON line: remote path, parts, saved file, archive entries).
    std::atomic<int> upload_count{0};
    server.Post("/upload/callback_log", [&](const httplib::Request& req, httplib::Response& res) {
      json parts = json::array();
      for (const auto& [name, part] : req.files) parts.push_back({{"name", name}, {"filename", part.filename}});
      if (!req.has_file("file")) {
        res.status = 400;
        return;
      }
      const std::string bytes = req.get_file_value("file").content;
      fs::create_directories(data / "uploads");
      const fs::path saved = data / "uploads" / (std::to_string(++upload_count) + ".7z");
      std::ofstream(saved, std::ios::binary) << bytes;
      const json line = {{"remote_path", req.get_param_value("remote_path")}, {"parts", parts},
                         {"file", saved.string()}, {"size", bytes.size()}, {"entries", ArchiveEntries(saved)}};
      {
        std::lock_guard lock(log_mutex);
        std::ofstream(data / "uploads.log", std::ios::app) << line.dump() << "\n";
        std::ofstream(request_log, std::ios::app) << req.method << " " << req.path << " (" << bytes.size()
                                                  << " bytes)\n";
      }
      res.set_content(R"({"code":0})", "application/json");
    });
    // Anything else posted is accepted and kept in the log.
    server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
      log_request(req);
      res.set_content(R"({"code":0})", "application/json");
    });

    if (port == 0) {
      bound = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
      bound = -1;
    }
    if (bound <= 0) throw std::runtime_error("cannot bind the service port");
    // The analytics collector decodes uploads with a key of its own; the installer is given
    // the public half (KESTRIM_UPLOAD_PUBLIC_KEY).
    testing_support::TestCollector collector;
    std::ofstream(data / "collector-key.pem") << collector.public_key_pem();
    std::thread(LogCollectedEvents, std::cref(collector), data / "collector.log").detach();

    std::cout << json{{"api_host", "127.0.0.1:" + std::to_string(bound)},
                      {"download_url", base_url + std::to_string(bound) + "/download/Kestrim.7z"},
                      {"collector_host", "127.0.0.1"},
                      {"collector_port", collector.port()},
                      {"collector_public_key", (data / "collector-key.pem").string()},
                      {"collector_log", (data / "collector.log").string()},
                      {"ca_bundle", (data / "ca.pem").string()},
                      {"carousel_urls", [&] {
                         json urls = json::array();
                         for (int i = 0; i < 4; ++i) urls.push_back(base_url + std::to_string(bound) + "/carousel/" + std::to_string(i) + ".png");
                         return urls;
                       }()},
                      {"data", data.string()}}
                     .dump()
              << std::endl;

    signal(SIGPIPE, SIG_IGN);
    std::thread stopper([&server, stop_signals] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      g_stop = true;
      server.stop();
    });
    stopper.detach();
    server.listen_after_bind();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kestrim-demo-services: " << e.what() << "\n";
    return 1;
  }
}
