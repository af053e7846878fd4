// Members of a config that no one reads: a device's settings beside the plug-in's and the
// link's, told with the known name they are closest to, so that a typo does not pass for a default.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace host {

// The members of a device's settings something reads: the plug-in's appSetting and
// thresholdSetting, and the stand-in host's link (ip, port, localPort, apduTimeoutMs,
// apduRetries, vmac, localVmac, network, mac, bbmd, bbmdTtl, deviceInstance).
const std::vector<std::string>& KnownDeviceSettings();

// The known name `name` is most likely a misspelling of (letter case aside, or at most a third
// of its letters off, and two at least); empty when none is that close.
std::string ClosestName(const std::string& name, const std::vector<std::string>& known);

// One sentence per member of `settings` that is not in `known`, in the order of the members:
// `"ipp" is not a setting; did you mean "ip"?`, or `"colour" is not a setting` with nothing
// close. Nothing for settings that are not an object.
std::vector<std::string> UnknownSettings(const Json::Value& settings,
                                         const std::vector<std::string>& known = KnownDeviceSettings());

}  // namespace host
