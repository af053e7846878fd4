// A minimal controller SDK: one pending threshold-rule result.
#pragma once

// The host's own fields, none of which the plug-in reads: it only counts, passes on and clears
// a vector of them.
struct rule_value {};
