// The history database's schema over our versions, and bringing an accepted database to this
// build's: the first version's tables, then each version's migration to the next, all in one
// transaction, so that a failed migration leaves the file as it was.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/Result.h"

namespace host {

// What a database of ours says of itself: its application_id, and the schema version in
// user_version (1 added history.replayed, 2 made value0..value8 untyped, so that each holds its
// float exactly, -0.0 included; NaN is NULL there; 3 the events table, 4 the names table).
constexpr int32_t kHistoryApplicationId = 0x4F534B56;
constexpr int kHistorySchemaVersion = 4;

// Every table and index with their columns, one comparable line each by "type name": two
// databases with the same lines have the same schema, however their CREATE statements were spelt.
using Schema = std::map<std::string, std::string>;
// A database's schema, its tables' names going to `tables` too; or SQLite's message.
Result<Schema> DescribeSchema(sqlite3* db, std::vector<std::string>& tables);

// The schema each version of ours has, as DescribeSchema writes it: [0] the first version's,
// [v] version v's.
const Result<std::vector<Schema>>& SchemaOfVersions();

// Brings an accepted database from `version` to this build's, stamped as ours, in one
// transaction; on any failure it is rolled back, and the failure says why.
Result<Done> MigrateHistory(sqlite3* db, int version);

}  // namespace host
