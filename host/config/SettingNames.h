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

// The members of appSetting the plug-in reads, and of one signal's object in thresholdSetting
// (modes 3 and 5 together), spelt as the plug-in spells them ("UpReconverValue").
const std::vector<std::string>& KnownAppSettings();
const std::vector<std::string>& KnownSignalSettings();

// One sentence per member of `settings` that is not in `known`, in the order of the members:
// `"ipp" is not a setting; did you mean "ip"?`, or `"colour" is not a setting` with nothing
// close, each after `where` and ": " when it is not empty. Nothing for settings that are not an
// object.
std::vector<std::string> UnknownSettings(const Json::Value& settings,
                                         const std::vector<std::string>& known = KnownDeviceSettings(),
                                         const std::string& where = "");

// What each setting is, for the man page's SETTINGS section: the config's layout, the reference
// of every member of a device's settings the package gives too (examples/settings.members.txt),
// and the mode-1 settings file.
std::string SettingsReference();

// The same at every level of a device's settings: its own members, appSetting's, and those of
// each object in thresholdSetting (`thresholdSetting.supply: "UpRecoverValue" is not a setting;
// did you mean "UpReconverValue", the name the plug-in reads?`).
std::vector<std::string> UnknownDeviceSettings(const Json::Value& settings);

}  // namespace host
