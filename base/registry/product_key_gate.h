// The product key's removal after a failed run and the writes of what runs beside the flow (the
// start-up probe's states) pass one gate: such a write either lands before the removal begins or
// not at all, so the machine's key never comes back holding only those values.
#pragma once

#include <functional>
#include <string_view>

namespace base {

// Runs `write` under the gate and returns its result; false, without running it, once the
// product key's removal has begun.
bool WriteToProductKey(const std::function<bool()>& write);
// Closes the gate for good (after a write under way), then removes `key` from both hives; an
// empty key (which would name the whole hive) removes nothing.
void RemoveProductKey(std::string_view key);
// Tests: one process runs many runs.
void ReopenProductKeyForTests();

}  // namespace base
