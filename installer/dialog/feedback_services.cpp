/*
 * Connects the diagnosis collector to the installer at start-up. It gives the collector callbacks
 * that read the analytics id, the result codes and the install version from the global
 * configuration when called. It also gives it a link opener that accepts only web links and a way
 * to unpack the carried plugin. It then replaces the dialogs' two help services with the
 * collector's and leaves the context and cancel services at their defaults.
 */
#include "installer/dialog/feedback_services.h"

#include "installer/dialog/dialog_services.h"
#include "installer/dialog/link_opener.h"
#include "installer/flow/unzip_tool.h"
#include "installer/global_config.h"
#include "report/installer_events.h"
#include "sysinfo/diagnosis/diagnosis_collector.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_upload.h"

namespace dialog {

void InstallFeedbackServices() {
  sysinfo::DiagnosisContext context;
  context.device_id = [] { return kestrim_report::VantorDeviceId(); };
  context.run_codes = [] {
    const GlobalConfig& config = GetGlobalConfig();
    // The error code comes first, followed by the four detail codes in order.
    return sysinfo::RunCodes{config.error_code.load(), config.detail_code_0.load(), config.detail_code_1.load(),
                             config.detail_code_2.load(), config.detail_code_3.load()};
  };
  context.install_version = [] { return GetGlobalConfig().install_config.version.value_or(""); };
  context.open_link = [](const std::string& url) { return OpenServiceLink(url); };
  // Written where the collector says (root's staging folder in a root run) and loaded through
  // the descriptor; the tool removes the name as it goes.
  context.archive_plugin = [] {
    installer::UnzipTool tool;
    // A non-zero release result gives -1 instead of a descriptor.
    if (tool.Release(sysinfo::CarriedPluginPath()) != 0) return -1;
    return tool.DuplicateDescriptor();
  };
  sysinfo::SetDiagnosisContext(std::move(context));

  // Only two members are set; SetDialogServices fills the empty context and cancel members with
  // defaults.
  DialogServices services;
  services.open_url_and_copy_diagnosis = [](const std::string& link, bool copy_diagnosis) {
    sysinfo::OpenUrlAndCopyDiagnosis(link, copy_diagnosis);
  };
  services.open_feedback_page = [](bool copy_diagnosis) { sysinfo::OpenFeedbackPage(copy_diagnosis); };
  SetDialogServices(std::move(services));
}

}  // namespace dialog
