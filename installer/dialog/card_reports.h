// The analytics reports of the message box and the feedback box: the exposure of a box's
// elements and each click in a box. They go to the event sink (base::ReportEvent) until the
// installer's event layer takes them over.
#pragma once

#include <map>
#include <string>

namespace kestrim_report {

// "dt_imp" (shown) or "dt_imp_end" for every element of the card, one event each.
void ReportFeedbackTipCard(bool shown, const std::string& card_id, const std::string& source_card_id);

// "dt_clck" for one element of a box.
void ReportQuitInstallCard(const std::string& card_id, const std::string& source_card_id, const std::string& element_id,
                           std::map<std::string, std::string> params);

}  // namespace kestrim_report
