// The stub host's record of the host operations a plug-in called on it, in order, each as the
// operation's name and the arguments that matter to a test ("SendSP 5156 47").
#pragma once

#include <string>
#include <vector>

namespace stub_host {

std::vector<std::string> Calls();
void ClearCalls();

}  // namespace stub_host
