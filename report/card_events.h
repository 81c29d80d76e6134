// The install window's and its small dialogs' events on the page/card/element model:
// exposure ("dt_imp" when a card's elements become visible, "dt_imp_end" when they stop being
// visible) and clicks ("dt_clck"), each with the common event parameters.
#pragma once

#include <string>
#include <string_view>

#include "base/report/event_sink.h"

namespace kestrim_report {

// One element's exposure; "dt_imp_end" on "installing_card" also carries "error_code" and
// "duration_time".
void ReportCardExposure(bool shown, std::string_view card_id, std::string_view element_id, base::EventParams& params);
// No card of this window is a legacy card; kept as the event set's form with "legacy".
void ReportCardExposureLegacy(bool shown, std::string_view card_id, std::string_view element_id, bool legacy,
                              base::EventParams& params);

// One click.
void ReportElementClick(std::string_view card_id, std::string_view element_id, base::EventParams& params);
void ReportElementClickLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                              base::EventParams& params);

// Whole cards.
void ReportWindowButtons(bool shown, std::string_view card_id, bool legacy);
void ReportInstallStartCard(bool shown, bool legacy);
void ReportCustomInstallCard(bool shown);
void ReportInstallingCard(bool shown);
void ReportInstallCompleteCard(bool shown, bool legacy);
void ReportSdkStartCardEnd(bool legacy);
void ReportSdkInstallingCardEnd();
// The end of exposure of the card visible when the window closes.
void ReportCardExposureEnd(std::string_view card_id, bool legacy);

// The small dialogs: every element's exposure, and a click in the box.
void ReportFeedbackTipCard(bool shown, std::string_view card_id, std::string_view source_card_id);
void ReportQuitInstallCard(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                           base::EventParams params);

}  // namespace kestrim_report
