// kestrim-ipc-peer: a real IPC peer for tests and the demo (honours KESTRIM_SYSROOT).
//
//   listen --as TYPE [--global|--local] [--count N] [--timeout-ms T]
//   send   --from TYPE --to TYPE --msg ID --data JSON [--global|--local] [--to-pid PID]
//          [--reply-channel NAME]
//   raw    --channel NAME --text TEXT [--global|--local]
//   answer --as TYPE --query ID --reply JSON [--count N] [--timeout-ms T] [--delay-ms D]
//   query  --from TYPE --to TYPE --query ID --data JSON --timeout-ms T [--global|--local]
//   flood  --from TYPE --to TYPE --for-ms T [--global|--local]
//
// TYPE is a client-type number or name. listen prints each packet it accepts as one JSON line;
// answer prints each query it answers as {"data":...,"query":ID}.
// send exits 0 when the packet was delivered, 1 when nobody received it; --reply-channel names a
// reply channel in the packet, as a query does. raw delivers TEXT as it is (no packet) to every
// receiver of the channel NAME (a client type's channel or a query's reply channel), with the same
// exit codes. query prints
// {"answer":...,"status":N} and exits with the status. flood prints {"flooding":true}, then sends
// packets with data {"seq":N} (N = 0, 1, ...) without pause until the target's presence has shown
// for T ms (at most 60 s in all); a packet sent once the presence shows is sent again until it is
// delivered (for at most 5 s). It then prints {"first":F,"last":L}, the numbers sent once the
// presence showed (F > L when none were), and exits 0, or 1 when such a packet was never
// delivered. Usage errors exit 64.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/client_type.h"
#include "base/ipc/packet.h"
#include "base/ipc/query.h"
#include "kits/ipc/socket_channel.h"
#include "kits/ipc/presence.h"
#include "platform/identity.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kUsage = 64;

struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::optional<bool> global;

  bool Has(const std::string& key) const { return values.count(key) != 0; }
  const std::string& Get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) throw std::invalid_argument("missing --" + key);
    return it->second;
  }
};

Args Parse(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("missing command");
  Args args;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--global") {
      args.global = true;
    } else if (arg == "--local") {
      args.global = false;
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
      args.values[arg.substr(2)] = argv[++i];
    } else {
      throw std::invalid_argument("unexpected argument " + arg);
    }
  }
  return args;
}

long long Number(const std::string& text) {
  std::size_t used = 0;
  const long long value = std::stoll(text, &used);
  if (used != text.size()) throw std::invalid_argument("not a number: " + text);
  return value;
}

ipc::ClientType ParseType(const std::string& text) {
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
    return static_cast<ipc::ClientType>(Number(text));
  }
  for (const auto& entry : ipc::kClientTypes) {
    if (entry.type != ipc::kUnknownClient && entry.name == text) return entry.type;
  }
  throw std::invalid_argument("unknown client type " + text);
}

std::optional<Clock::time_point> Deadline(const Args& args) {
  if (!args.Has("timeout-ms")) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(Number(args.Get("timeout-ms")));
}

int Listen(const Args& args) {
  const ipc::ClientType type = ParseType(args.Get("as"));
  const bool global = args.global.value_or(platform::IsElevated());
  const long long count = args.Has("count") ? Number(args.Get("count")) : -1;
  const auto deadline = Deadline(args);
  auto receiver = kits::ipc::Receiver::Open(ClientTypeName(type), global);
  if (!receiver) {
    std::cerr << "cannot listen on " << ClientTypeName(type) << "\n";
    return 1;
  }
  auto presence = kits::ipc::Presence::Hold("kestrim_ipc_inited_" + ClientTypeName(type), global);
  long long seen = 0;
  while (count < 0 || seen < count) {
    int wait = 1000;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return count < 0 ? 0 : 1;
      wait = static_cast<int>(std::min<long long>(left, wait));
    }
    std::optional<std::string> record = receiver->Receive(wait);
    if (!record || record->empty()) continue;
    try {
      const ipc::IpcPacket packet = ipc::DecodeWireText(*record);
      if (ipc::Filtered(packet, type, static_cast<uint64_t>(getpid()))) continue;
      std::cout << ipc::CompactJson(json(packet)) << std::endl;
      ++seen;
    } catch (const std::exception&) {
      // Not a packet.
    }
  }
  return 0;
}

int Send(const Args& args) {
  auto packet = std::make_shared<ipc::IpcPacket>(ParseType(args.Get("from")), ParseType(args.Get("to")),
                                                 static_cast<int32_t>(Number(args.Get("msg"))),
                                                 json::parse(args.Get("data")), false);
  if (args.Has("to-pid")) packet->to_process_id = static_cast<uint64_t>(Number(args.Get("to-pid")));
  if (args.Has("reply-channel")) packet->response_channel = args.Get("reply-channel");
  const bool sent = IpcSend(packet, args.global);
  IpcUninit();  // stores this run's statistics
  return sent ? 0 : 1;
}

int Raw(const Args& args) {
  return kits::ipc::Send(args.Get("channel"), args.global.value_or(platform::IsElevated()), args.Get("text")) ? 0 : 1;
}

int Answer(const Args& args) {
  const ipc::ClientType type = ParseType(args.Get("as"));
  const auto query_id = static_cast<ipc::QueryId>(Number(args.Get("query")));
  const json reply = json::parse(args.Get("reply"));
  const long long count = args.Has("count") ? Number(args.Get("count")) : -1;
  const long long delay = args.Has("delay-ms") ? Number(args.Get("delay-ms")) : 0;
  const auto deadline = Deadline(args);

  std::mutex mutex;
  std::condition_variable answered;
  long long seen = 0;
  ipc::GetIpcContext().responser->Register(query_id, [&, reply, delay, query_id](const json& data) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mutex);
    std::cout << ipc::CompactJson(json{{"data", data}, {"query", query_id}}) << std::endl;
    ++seen;
    answered.notify_all();
    return reply;
  });
  IpcInit(type);
  {
    std::unique_lock lock(mutex);
    auto done = [&] { return count >= 0 && seen >= count; };
    if (deadline) {
      answered.wait_until(lock, *deadline, done);
    } else {
      answered.wait(lock, done);
    }
  }
  IpcUninit();  // lets the last answer go out
  return count < 0 || seen >= count ? 0 : 1;
}

int Query(const Args& args) {
  IpcInit(ParseType(args.Get("from")));
  const ipc::IpcQueryResult result =
      IpcQuery(ParseType(args.Get("to")), static_cast<ipc::QueryId>(Number(args.Get("query"))),
               json::parse(args.Get("data")), static_cast<uint64_t>(Number(args.Get("timeout-ms"))), args.global);
  std::cout << ipc::CompactJson(json{{"status", result.status}, {"answer", result.answer}}) << std::endl;
  IpcUninit();
  return result.status;
}

int Flood(const Args& args) {
  const ipc::ClientType from = ParseType(args.Get("from"));
  const ipc::ClientType to = ParseType(args.Get("to"));
  const bool global = args.global.value_or(platform::IsElevated());
  const std::string presence = "kestrim_ipc_inited_" + ClientTypeName(to);
  const auto span = std::chrono::milliseconds(Number(args.Get("for-ms")));
  auto end = Clock::now() + std::chrono::seconds(60);
  std::cout << ipc::CompactJson(json{{"flooding", true}}) << std::endl;
  long long seq = 0;
  long long first = -1;
  for (; Clock::now() < end; ++seq) {
    auto send = [&] { return IpcSend(std::make_shared<ipc::IpcPacket>(from, to, 1, json{{"seq", seq}}, false), global); };
    // Probed before the send: a packet counts only when the presence showed before it left.
    if (!kits::ipc::PresenceHeld(presence, global)) {
      send();
      continue;
    }
    if (first < 0) {
      first = seq;
      end = std::min(end, Clock::now() + span);
    }
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!send()) {
      if (Clock::now() >= give_up) {
        std::cerr << "kestrim-ipc-peer: packet " << seq << " never delivered\n";
        return 1;
      }
    }
  }
  std::cout << ipc::CompactJson(json{{"first", first < 0 ? seq : first}, {"last", seq - 1}}) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args args = Parse(argc, argv);
    if (args.command == "listen") return Listen(args);
    if (args.command == "send") return Send(args);
    if (args.command == "raw") return Raw(args);
    if (args.command == "answer") return Answer(args);
    if (args.command == "query") return Query(args);
    if (args.command == "flood") return Flood(args);
    throw std::invalid_argument("unknown command " + args.command);
  } catch (const std::exception& e) {
    std::cerr << "kestrim-ipc-peer: " << e.what() << "\n";
    return kUsage;
  }
}
