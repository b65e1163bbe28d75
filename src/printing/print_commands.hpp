#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/job_trace.hpp"
#include "common/result.hpp"

namespace kestro {

struct AppState;

// Each gives the Spanish status text, or the error text the page is to see;
// `trace`, when given, gets what the job log keeps of the exchange.
Result<std::string> print_ticket(std::string_view text, std::string_view role, AppState& state,
                                 JobTrace* trace = nullptr);
Result<std::string> print_to_ip(std::string_view text, std::string_view ip, std::uint16_t port,
                                JobTrace* trace = nullptr);
Result<std::string> print_test(std::string_view ip, std::uint16_t port, JobTrace* trace = nullptr);
Result<std::string> open_drawer(AppState& state, JobTrace* trace = nullptr);

// "HH:MM:SS UTC" for seconds since 1970; negative seconds give 00:00:00 UTC.
std::string utc_time_text(long long seconds_since_epoch);

// The test page body for `ip`, `port` at the given time text.
std::string test_page(std::string_view ip, std::uint16_t port, std::string_view time_text);

}  // namespace kestro
