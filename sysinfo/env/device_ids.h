// The device identifiers that the environment record and the analytics parameters carry besides
// the machine-derived device id. Any thread; never fail: an identifier that is not available is
// the empty text and is asked for again at the next call.
#pragma once

#include <string>

// The device guid: the device-id text (32 lower-case hexadecimal characters) on the maker's own
// channel; the stored Vorn identifier on a Vorn channel.
std::string GetDeviceGuid();

// The Dovix id ("dovix" of the environment record): from the device-id library on the maker's
// own channel, the stored Vorn identifier on a Vorn channel.
std::string GetDeviceDovixId();

// The device-id library's identifier; kept once it was read. One that is longer than its record
// field or holds bytes other than printable ASCII counts as not available (logged once).
std::string GetDovixId();
