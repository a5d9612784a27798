// JSON value-tree forms of the transfer records, for code that builds a
// command result as a tree before writing it.
//
//   nlohmann::json j = record;          // keys sorted (std::map order)
//   nlohmann::ordered_json o = record;  // keys in declared order
//
// Both forms have every member, absent optionals as null, enumerations as
// their texts and 64-bit counts as unquoted numbers.
#pragma once

#include <nlohmann/json.hpp>

#include "state/progress.hpp"
#include "state/records.hpp"

namespace tessellane::state {

void to_json(nlohmann::json& j, const TransferRecord& r);
void to_json(nlohmann::ordered_json& j, const TransferRecord& r);
void to_json(nlohmann::json& j, const TransferJobRecord& r);
void to_json(nlohmann::ordered_json& j, const TransferJobRecord& r);
void to_json(nlohmann::json& j, const TransferError& e);
void to_json(nlohmann::ordered_json& j, const TransferError& e);
void to_json(nlohmann::json& j, const DailyBandwidth& d);
void to_json(nlohmann::ordered_json& j, const DailyBandwidth& d);
void to_json(nlohmann::json& j, const ProgressEvent& e);
void to_json(nlohmann::ordered_json& j, const ProgressEvent& e);

}  // namespace tessellane::state
