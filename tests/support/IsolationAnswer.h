// How the host asks an IsolationPlugin.h device what it is bound to: one DeviceIoControl code per
// question, each answered with one Answer.
#pragma once

namespace isolation {

enum Control { kTableAnswer = 1, kMutexAnswer = 2, kProviderTypeAnswer = 3 };
struct Answer {
    const void* address = nullptr;  // of the build's table, mutex or type information of Provider
    int value = 0;                  // the table's first entry
};

}  // namespace isolation
