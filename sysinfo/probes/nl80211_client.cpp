// The nl80211 side of the Wi-Fi probe: interfaces and their SSID from the kernel's wireless
// configuration layer over generic netlink.
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "sysinfo/probes/wifi_ssid.h"

namespace sysinfo {
namespace {

// Far above any real machine; an odd answer cannot grow the list without end.
constexpr std::size_t kMaxInterfaces = 64;

struct Reply {
  bool done = false;
  int error = 0;
  std::vector<WirelessInterface> interfaces;
  std::optional<std::string> ssid;
};

int OnValid(nl_msg* message, void* arg) {
  auto* reply = static_cast<Reply*>(arg);
  auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(message)));
  nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
  if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr) != 0) {
    return NL_SKIP;
  }
  if (attrs[NL80211_ATTR_IFINDEX] == nullptr) return NL_SKIP;
  // Only clients of a network count (not access points, monitors or mesh points).
  if (attrs[NL80211_ATTR_IFTYPE] != nullptr) {
    const std::uint32_t type = nla_get_u32(attrs[NL80211_ATTR_IFTYPE]);
    if (type != NL80211_IFTYPE_STATION && type != NL80211_IFTYPE_P2P_CLIENT) return NL_SKIP;
  }
  WirelessInterface interface;
  interface.index = nla_get_u32(attrs[NL80211_ATTR_IFINDEX]);
  if (attrs[NL80211_ATTR_IFNAME] != nullptr) interface.name = nla_get_string(attrs[NL80211_ATTR_IFNAME]);
  // The kernel reports a client's SSID only while it is connected.
  if (nlattr* ssid = attrs[NL80211_ATTR_SSID]; ssid != nullptr) {
    interface.connected = true;
    reply->ssid = std::string(static_cast<const char*>(nla_data(ssid)), static_cast<std::size_t>(nla_len(ssid)));
  }
  if (reply->interfaces.size() < kMaxInterfaces) reply->interfaces.push_back(std::move(interface));
  return NL_OK;
}

int OnFinish(nl_msg*, void* arg) {
  static_cast<Reply*>(arg)->done = true;
  return NL_STOP;
}

int OnError(sockaddr_nl*, nlmsgerr* error, void* arg) {
  auto* reply = static_cast<Reply*>(arg);
  reply->error = error->error < 0 ? -error->error : error->error;
  reply->done = true;
  return NL_STOP;
}

class Nl80211Client : public WlanClient {
 public:
  explicit Nl80211Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~Nl80211Client() override {
    if (socket_ != nullptr) nl_socket_free(socket_);
  }

  int Open() override {
    socket_ = nl_socket_alloc();
    if (socket_ == nullptr) return ENOMEM;
    if (const int error = genl_connect(socket_); error < 0) return -error;
    // Every receive is bounded, so a busy or odd kernel cannot hold the caller.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
    if (setsockopt(nl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return errno;
    family_ = genl_ctrl_resolve(socket_, "nl80211");
    // The family is registered by the wireless layer once a wireless driver is loaded.
    no_wireless_layer_ = family_ == -NLE_OBJ_NOTFOUND;
    return family_ < 0 ? -family_ : 0;
  }

  bool NoWirelessLayer() const override { return no_wireless_layer_; }

  int EnumInterfaces(std::vector<WirelessInterface>& interfaces) override {
    Reply reply;
    if (const int error = Request(NLM_F_DUMP, 0, reply); error != 0) return error;
    interfaces = std::move(reply.interfaces);
    return 0;
  }

  int QueryCurrentSsid(const WirelessInterface& interface, std::string& ssid) override {
    Reply reply;
    if (const int error = Request(0, interface.index, reply); error != 0) return error;
    if (!reply.ssid) return ENOTCONN;
    ssid = std::move(*reply.ssid);
    return 0;
  }

 private:
  // One NL80211_CMD_GET_INTERFACE request (a dump, or one interface) and its whole answer.
  int Request(int flags, std::uint32_t index, Reply& reply) {
    if (socket_ == nullptr || family_ < 0) return ENOTCONN;
    nl_msg* message = nlmsg_alloc();
    if (message == nullptr) return ENOMEM;
    int error = 0;
    if (genlmsg_put(message, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, flags, NL80211_CMD_GET_INTERFACE, 0) == nullptr ||
        (index != 0 && nla_put_u32(message, NL80211_ATTR_IFINDEX, index) != 0)) {
      error = ENOMEM;
    }
    nl_cb* callbacks = error == 0 ? nl_cb_alloc(NL_CB_DEFAULT) : nullptr;
    if (error == 0 && callbacks == nullptr) error = ENOMEM;
    if (error == 0) {
      nl_cb_set(callbacks, NL_CB_VALID, NL_CB_CUSTOM, OnValid, &reply);
      nl_cb_set(callbacks, NL_CB_FINISH, NL_CB_CUSTOM, OnFinish, &reply);
      nl_cb_set(callbacks, NL_CB_ACK, NL_CB_CUSTOM, OnFinish, &reply);
      nl_cb_err(callbacks, NL_CB_CUSTOM, OnError, &reply);
      const int sent = nl_send_auto(socket_, message);
      if (sent < 0) error = -sent;
      const auto deadline = std::chrono::steady_clock::now() + 2 * timeout_;
      while (error == 0 && !reply.done) {
        const int received = nl_recvmsgs(socket_, callbacks);
        if (received < 0) {
          error = -received;
        } else if (std::chrono::steady_clock::now() > deadline) {
          error = ETIMEDOUT;
        }
      }
      if (error == 0) error = reply.error;
    }
    if (callbacks != nullptr) nl_cb_put(callbacks);
    nlmsg_free(message);
    return error;
  }

  std::chrono::milliseconds timeout_;
  nl_sock* socket_ = nullptr;
  int family_ = -1;
  bool no_wireless_layer_ = false;
};

}  // namespace

std::unique_ptr<WlanClient> MakeNl80211Client(std::chrono::milliseconds timeout) {
  return std::make_unique<Nl80211Client>(timeout);
}

}  // namespace sysinfo
