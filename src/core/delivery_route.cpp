#include "core/delivery_route.hpp"

namespace duz::core {

// Stand-ins until the delivery route lands: nothing is probed, nothing is typed.
ProbeJob start_speculative_probe(const framework::AppHandle&, const OwnWindows&,
                                 const std::optional<services::TextTarget>&) {
  auto [tx, rx] = oneshot<services::ProbeReport>();
  (void)tx.send(services::ProbeReport{});
  return std::move(rx);
}

DeliveryResult deliver_session_text(const framework::AppHandle&, ProbeJob, const OwnWindows&,
                                    const std::optional<services::TextTarget>&, const std::string&) {
  DeliveryResult result;
  result.outcome.kind = DeliveryOutcome::Kind::Refused;
  result.outcome.refusal = services::DeliveryError{services::DeliveryError::Kind::NoSafeDestination, {}};
  return result;
}

}  // namespace duz::core
