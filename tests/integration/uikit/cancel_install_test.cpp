// Confirming a message box tells the calling product "cancel_install" over IPC, in both
// namespaces, as a real peer (build/bin/kestrim-ipc-peer) receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/ipc/ipc_layer.h"
#include "installer/dialog/dialog_services.h"
#include "installer/dialog/tiny_message_box.h"
#include "installer/skin/skin_archive.h"
#include "kits/ipc/presence.h"
#include "kits/uikit/fake_host.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

std::unique_ptr<ChildProcess> StartListener(const std::string& ns) {
  auto child = std::make_unique<ChildProcess>(
      testing_support::BinPath("kestrim-ipc-peer").string(),
      std::vector<std::string>{"listen", "--as", "RuzidEzo", ns, "--count", "1", "--timeout-ms", "20000"});
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return kits::ipc::PresenceHeld("kestrim_ipc_inited_RuzidEzo", ns == "--global"); }));
  return child;
}

TEST(CancelInstall, ConfirmSendsTheInstallerStateToTheCallerTwice) {
  uikit::FakeHost& fake = uikit::FakeHost::Install();
  ASSERT_TRUE(skin::LoadSkinArchive());
  dialog::DialogServices services;
  services.context = [] {
    dialog::DialogContext c;
    c.sdk_product = "Tollvex";
    return c;
  };
  dialog::SetDialogServices(services);
  IpcInit(ipc::kInstaller);
  auto global = StartListener("--global");
  auto local = StartListener("--local");

  fake.Then([&] { fake.Click(*fake.TopWindow(), "confirm_btn"); });
  EXPECT_EQ(dialog::ShowTinyMessageBox(nullptr, "install_ssd_tip_card", "custom_install_card", "安装建议", "c",
                                       {"1", "https://example.test/"}, "确定", ""),
            1u);
  for (auto* peer : {global.get(), local.get()}) {
    auto line = peer->ReadLine(testing_support::TimeLeft());
    ASSERT_TRUE(line);
    const json packet = json::parse(*line);
    EXPECT_EQ(packet["msg_id"], 80005);
    EXPECT_EQ(packet["to"], 20001);
    EXPECT_EQ(packet["handle_self_ipc"], true);
    EXPECT_EQ(packet["data"], R"({"product_id":"Tollvex","state":"cancel_install"})");
    EXPECT_EQ(peer->Wait(5s), 0);
  }
  IpcUninit();
}

}  // namespace
