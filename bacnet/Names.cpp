// The tables follow the standard's enumerations; numbers past them are named by number.
#include "bacnet/Names.h"

#include <cstdio>
#include <iterator>
#include <utility>

namespace bacnet {

namespace {

// error-class
const char* const kErrorClasses[] = {
    "device",         // 0
    "object",         // 1
    "property",       // 2
    "resources",      // 3
    "security",       // 4
    "services",       // 5
    "vt",             // 6
    "communication",  // 7
};

// error-code; 33 was withdrawn from the standard
const char* const kErrorCodes[] = {
    "other",                                    // 0
    "authentication-failed",                    // 1
    "configuration-in-progress",                // 2
    "device-busy",                              // 3
    "dynamic-creation-not-supported",           // 4
    "file-access-denied",                       // 5
    "incompatible-security-levels",             // 6
    "inconsistent-parameters",                  // 7
    "inconsistent-selection-criterion",         // 8
    "invalid-data-type",                        // 9
    "invalid-file-access-method",               // 10
    "invalid-file-start-position",              // 11
    "invalid-operator-name",                    // 12
    "invalid-parameter-data-type",              // 13
    "invalid-time-stamp",                       // 14
    "key-generation-error",                     // 15
    "missing-required-parameter",               // 16
    "no-objects-of-specified-type",             // 17
    "no-space-for-object",                      // 18
    "no-space-to-add-list-element",             // 19
    "no-space-to-write-property",               // 20
    "no-vt-sessions-available",                 // 21
    "property-is-not-a-list",                   // 22
    "object-deletion-not-permitted",            // 23
    "object-identifier-already-exists",         // 24
    "operational-problem",                      // 25
    "password-failure",                         // 26
    "read-access-denied",                       // 27
    "security-not-supported",                   // 28
    "service-request-denied",                   // 29
    "timeout",                                  // 30
    "unknown-object",                           // 31
    "unknown-property",                         // 32
    nullptr,                                    // 33: removed
    "unknown-vt-class",                         // 34
    "unknown-vt-session",                       // 35
    "unsupported-object-type",                  // 36
    "value-out-of-range",                       // 37
    "vt-session-already-closed",                // 38
    "vt-session-termination-failure",           // 39
    "write-access-denied",                      // 40
    "character-set-not-supported",              // 41
    "invalid-array-index",                      // 42
    "cov-subscription-failed",                  // 43
    "not-cov-property",                         // 44
    "optional-functionality-not-supported",     // 45
    "invalid-configuration-data",               // 46
    "datatype-not-supported",                   // 47
    "duplicate-name",                           // 48
    "duplicate-object-id",                      // 49
    "property-is-not-an-array",                 // 50
    "abort-buffer-overflow",                    // 51
    "abort-invalid-apdu-in-this-state",         // 52
    "abort-preempted-by-higher-priority-task",  // 53
    "abort-segmentation-not-supported",         // 54
    "abort-proprietary",                        // 55
    "abort-other",                              // 56
    "invalid-tag",                              // 57
    "network-down",                             // 58
    "reject-buffer-overflow",                   // 59
    "reject-inconsistent-parameters",           // 60
    "reject-invalid-parameter-data-type",       // 61
    "reject-invalid-tag",                       // 62
    "reject-missing-required-parameter",        // 63
    "reject-parameter-out-of-range",            // 64
    "reject-too-many-arguments",                // 65
    "reject-undefined-enumeration",             // 66
    "reject-unrecognized-service",              // 67
    "reject-proprietary",                       // 68
    "reject-other",                             // 69
    "unknown-device",                           // 70
    "unknown-route",                            // 71
    "value-not-initialized",                    // 72
    "invalid-event-state",                      // 73
    "no-alarm-configured",                      // 74
    "log-buffer-full",                          // 75
    "logged-value-purged",                      // 76
    "no-property-specified",                    // 77
    "not-configured-for-triggered-logging",     // 78
    "unknown-subscription",                     // 79
    "parameter-out-of-range",                   // 80
    "list-element-not-found",                   // 81
    "busy",                                     // 82
    "communication-disabled",                   // 83
    "success",                                  // 84
    "access-denied",                            // 85
    "bad-destination-address",                  // 86
    "bad-destination-device-id",                // 87
    "bad-signature",                            // 88
    "bad-source-address",                       // 89
    "bad-timestamp",                            // 90
    "cannot-use-key",                           // 91
    "cannot-verify-message-id",                 // 92
    "correct-key-revision",                     // 93
    "destination-device-id-required",           // 94
    "duplicate-message",                        // 95
    "encryption-not-configured",                // 96
    "encryption-required",                      // 97
    "incorrect-key",                            // 98
    "invalid-key-data",                         // 99
    "key-update-in-progress",                   // 100
    "malformed-message",                        // 101
    "not-key-server",                           // 102
    "security-not-configured",                  // 103
    "source-security-required",                 // 104
    "too-many-keys",                            // 105
    "unknown-authentication-type",              // 106
    "unknown-key",                              // 107
    "unknown-key-revision",                     // 108
    "unknown-source-message",                   // 109
    "not-router-to-dnet",                       // 110
    "router-busy",                              // 111
    "unknown-network-message",                  // 112
    "message-too-long",                         // 113
    "security-error",                           // 114
    "addressing-error",                         // 115
    "write-bdt-failed",                         // 116
    "read-bdt-failed",                          // 117
    "register-foreign-device-failed",           // 118
    "read-fdt-failed",                          // 119
    "delete-fdt-entry-failed",                  // 120
    "distribute-broadcast-failed",              // 121
    "unknown-file-size",                        // 122
    "abort-apdu-too-long",                      // 123
    "abort-application-exceeded-reply-time",    // 124
    "abort-out-of-resources",                   // 125
    "abort-tsm-timeout",                        // 126
    "abort-window-size-out-of-range",           // 127
    "file-full",                                // 128
    "inconsistent-configuration",               // 129
    "inconsistent-object-type",                 // 130
    "internal-error",                           // 131
    "not-configured",                           // 132
    "out-of-memory",                            // 133
    "value-too-long",                           // 134
    "abort-insufficient-security",              // 135
    "abort-security-error",                     // 136
    "duplicate-entry",                          // 137
    "invalid-value-in-this-state",              // 138
    "invalid-operation-in-this-state",          // 139
    "list-item-not-numbered",                   // 140
    "list-item-not-timestamped",                // 141
    "invalid-data-encoding",                    // 142
    "bvlc-function-unknown",                    // 143
    "bvlc-proprietary-function-unknown",        // 144
    "header-encoding-error",                    // 145
    "header-not-understood",                    // 146
    "message-incomplete",                       // 147
    "not-a-bacnet-sc-hub",                      // 148
    "payload-expected",                         // 149
    "unexpected-data",                          // 150
    "node-duplicate-vmac",                      // 151
    "http-unexpected-response-code",            // 152
    "http-no-upgrade",                          // 153
    "http-resource-not-local",                  // 154
    "http-proxy-authentication-failed",         // 155
    "http-response-timeout",                    // 156
    "http-response-syntax-error",               // 157
    "http-response-value-error",                // 158
    "http-response-missing-header",             // 159
    "http-websocket-header-error",              // 160
    "http-upgrade-required",                    // 161
    "http-upgrade-error",                       // 162
    "http-temporary-unavailable",               // 163
    "http-not-a-server",                        // 164
    "http-error",                               // 165
    "websocket-scheme-not-supported",           // 166
    "websocket-unknown-control-message",        // 167
    "websocket-close-error",                    // 168
    "websocket-closed-by-peer",                 // 169
    "websocket-endpoint-leaves",                // 170
    "websocket-protocol-error",                 // 171
    "websocket-data-not-accepted",              // 172
    "websocket-closed-abnormally",              // 173
    "websocket-data-inconsistent",              // 174
    "websocket-data-against-policy",            // 175
    "websocket-frame-too-long",                 // 176
    "websocket-extension-missing",              // 177
    "websocket-request-unavailable",            // 178
    "websocket-error",                          // 179
    "tls-client-certificate-error",             // 180
    "tls-server-certificate-error",             // 181
    "tls-client-authentication-failed",         // 182
    "tls-server-authentication-failed",         // 183
    "tls-client-certificate-expired",           // 184
    "tls-server-certificate-expired",           // 185
    "tls-client-certificate-revoked",           // 186
    "tls-server-certificate-revoked",           // 187
    "tls-error",                                // 188
    "dns-unavailable",                          // 189
    "dns-name-resolution-failed",               // 190
    "dns-resolver-failure",                     // 191
    "dns-error",                                // 192
    "tcp-connect-timeout",                      // 193
    "tcp-connection-refused",                   // 194
    "tcp-closed-by-local",                      // 195
    "tcp-closed-other",                         // 196
    "tcp-error",                                // 197
    "ip-address-not-reachable",                 // 198
    "ip-error",                                 // 199
    "certificate-expired",                      // 200
    "certificate-invalid",                      // 201
    "certificate-malformed",                    // 202
    "certificate-revoked",                      // 203
    "unknown-security-key",                     // 204
    "referenced-port-in-error",                 // 205
    "not-enabled",                              // 206
    "adjust-scope-required",                    // 207
    "auth-scope-required",                      // 208
    "bind-scope-required",                      // 209
    "config-scope-required",                    // 210
    "control-scope-required",                   // 211
    "extended-scope-required",                  // 212
    "incorrect-client",                         // 213
    "install-scope-required",                   // 214
    "insufficient-scope",                       // 215
    "no-default-scope",                         // 216
    "no-policy",                                // 217
    "revoked-token",                            // 218
    "override-scope-required",                  // 219
    "inactive-token",                           // 220
    "unknown-audience",                         // 221
    "unknown-client",                           // 222
    "unknown-scope",                            // 223
    "view-scope-required",                      // 224
    "incorrect-audience",                       // 225
    "incorrect-client-origin",                  // 226
    "invalid-array-size",                       // 227
    "incorrect-issuer",                         // 228
    "invalid-token",                            // 229
};

// reject-reason
const char* const kRejectReasons[] = {
    "other",                        // 0
    "buffer-overflow",              // 1
    "inconsistent-parameters",      // 2
    "invalid-parameter-data-type",  // 3
    "invalid-tag",                  // 4
    "missing-required-parameter",   // 5
    "parameter-out-of-range",       // 6
    "too-many-arguments",           // 7
    "undefined-enumeration",        // 8
    "unrecognized-service",         // 9
    "invalid-data-encoding",        // 10
};

// abort-reason
const char* const kAbortReasons[] = {
    "other",                              // 0
    "buffer-overflow",                    // 1
    "invalid-apdu-in-this-state",         // 2
    "preempted-by-higher-priority-task",  // 3
    "segmentation-not-supported",         // 4
    "security-error",                     // 5
    "insufficient-security",              // 6
    "window-size-out-of-range",           // 7
    "application-exceeded-reply-time",    // 8
    "out-of-resources",                   // 9
    "tsm-timeout",                        // 10
    "apdu-too-long",                      // 11
};

// object-type
const char* const kObjectTypes[] = {
    "analog-input",            // 0
    "analog-output",           // 1
    "analog-value",            // 2
    "binary-input",            // 3
    "binary-output",           // 4
    "binary-value",            // 5
    "calendar",                // 6
    "command",                 // 7
    "device",                  // 8
    "event-enrollment",        // 9
    "file",                    // 10
    "group",                   // 11
    "loop",                    // 12
    "multi-state-input",       // 13
    "multi-state-output",      // 14
    "notification-class",      // 15
    "program",                 // 16
    "schedule",                // 17
    "averaging",               // 18
    "multi-state-value",       // 19
    "trend-log",               // 20
    "life-safety-point",       // 21
    "life-safety-zone",        // 22
    "accumulator",             // 23
    "pulse-converter",         // 24
    "event-log",               // 25
    "global-group",            // 26
    "trend-log-multiple",      // 27
    "load-control",            // 28
    "structured-view",         // 29
    "access-door",             // 30
    "timer",                   // 31
    "access-credential",       // 32
    "access-point",            // 33
    "access-rights",           // 34
    "access-user",             // 35
    "access-zone",             // 36
    "credential-data-input",   // 37
    "network-security",        // 38
    "bitstring-value",         // 39
    "characterstring-value",   // 40
    "date-pattern-value",      // 41
    "date-value",              // 42
    "datetime-pattern-value",  // 43
    "datetime-value",          // 44
    "integer-value",           // 45
    "large-analog-value",      // 46
    "octetstring-value",       // 47
    "positive-integer-value",  // 48
    "time-pattern-value",      // 49
    "time-value",              // 50
    "notification-forwarder",  // 51
    "alert-enrollment",        // 52
    "channel",                 // 53
    "lighting-output",         // 54
    "binary-lighting-output",  // 55
    "network-port",            // 56
    "elevator-group",          // 57
    "escalator",               // 58
    "lift",                    // 59
    "staging",                 // 60
    "audit-log",               // 61
    "audit-reporter",          // 62
    "color",                   // 63
    "color-temperature",       // 64
};

const char* const kApplicationTags[] = {
    "Null",     "Boolean",      "Unsigned",          "Signed",     "Real",
    "Double",   "Octet String", "Character String",  "Bit String", "Enumerated",
    "Date",     "Time",         "Object Identifier", "reserved",   "reserved",
    "reserved",
};

template <std::size_t N>
std::string Named(const char* const (&table)[N], uint32_t value, const char* prefix) {
    if (value < N && table[value] != nullptr) return table[value];
    return std::string(prefix) + std::to_string(value);
}

}  // namespace

std::string ErrorClassName(uint32_t errorClass) { return Named(kErrorClasses, errorClass, "class-"); }
std::string ErrorCodeName(uint32_t errorCode) { return Named(kErrorCodes, errorCode, "code-"); }
std::string RejectReasonName(uint32_t reason) { return Named(kRejectReasons, reason, "reason-"); }
std::string AbortReasonName(uint32_t reason) { return Named(kAbortReasons, reason, "reason-"); }
std::string ObjectTypeName(uint32_t objectType) { return Named(kObjectTypes, objectType, "object-type-"); }
std::string ApplicationTagName(uint32_t tag) { return Named(kApplicationTags, tag, "tag-"); }

namespace {

std::string ResultCodeText(uint16_t code) {
    char text[32];
    std::snprintf(text, sizeof text, "result code 0x%04X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

std::string CharacterSetName(uint8_t characterSet) {
    static const char* const kSets[] = {"UTF-8", "IBM/Microsoft DBCS", "JIS X 0208", "UCS-4", "UCS-2", "ISO 8859-1"};
    if (characterSet < std::size(kSets)) return kSets[characterSet];
    return "character set " + std::to_string(characterSet);
}

namespace {

// "an Unsigned", "a Real", ...
std::string WithArticle(uint32_t tag) {
    const std::string name = ApplicationTagName(tag);
    const bool vowel = !name.empty() && std::string("AEIOU").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

}  // namespace

std::string PropertyValueProblem(const ApplicationValue& value, uint8_t wanted, const std::string& property) {
    if (value.tag != wanted) return property + " is " + WithArticle(value.tag) + ", not " + WithArticle(wanted);
    if (wanted == tag::kCharacterString && !ReadableCharacterSet(value.characterSet)) {
        std::string set = "character set " + std::to_string(value.characterSet);
        if (value.characterSet < 6) set += " (" + CharacterSetName(value.characterSet) + ")";
        return property + " is a Character String in " + set +
               ", which is not read: only 0 (UTF-8) and 5 (ISO 8859-1) are";
    }
    return "";
}

std::string BvlcResultName(uint16_t code) {
    switch (code) {
        case 0x0000: return "Successful completion";
        case 0x0010: return "Write-Broadcast-Distribution-Table NAK";
        case 0x0020: return "Read-Broadcast-Distribution-Table NAK";
        case 0x0030: return "Register-Foreign-Device NAK";
        case 0x0040: return "Read-Foreign-Device-Table NAK";
        case 0x0050: return "Delete-Foreign-Device-Table-Entry NAK";
        case 0x0060: return "Distribute-Broadcast-To-Network NAK";
        default: return ResultCodeText(code);
    }
}

std::string BvlcResultName6(uint16_t code) {
    switch (code) {
        case 0x0000: return "Successful completion";
        case 0x0030: return "Address-Resolution NAK";
        case 0x0060: return "Virtual-Address-Resolution NAK";
        case 0x0090: return "Register-Foreign-Device NAK";
        case 0x00A0: return "Delete-Foreign-Device-Table-Entry NAK";
        case 0x00C0: return "Distribute-Broadcast-To-Network NAK";
        default: return ResultCodeText(code);
    }
}

std::string NetworkRejectReasonName(uint8_t reason) {
    static const char* const kReasons[] = {
        "other error",                   // 0
        "no route to that network",      // 1: not directly connected, no router to it found
        "router busy",                   // 2
        "unknown network message type",  // 3
        "message too long",              // 4
        "security error",                // 5
        "addressing error",              // 6
    };
    if (reason < std::size(kReasons)) return kReasons[reason];
    return "reason " + std::to_string(reason);
}

std::string ReplyCause(const ReadPropertyReply& reply) {
    switch (reply.kind) {
        case ReplyKind::Error:
            return "Error " + ErrorClassName(reply.errorClass) + "/" + ErrorCodeName(reply.errorCode);
        case ReplyKind::Reject:
            return "Reject " + RejectReasonName(reply.reason);
        case ReplyKind::Abort:
            return "Abort " + AbortReasonName(reply.reason);
        case ReplyKind::SegmentedAck:
            return "segmented reply (not supported)";
        case ReplyKind::Ack: {
            const PropertyValue& v = reply.value;
            if (v.isReal) return "";
            if (v.elements > 1) return "reply is not one REAL but " + std::to_string(v.elements) + " values";
            if (v.firstTag < 0) {
                return v.elements == 0 ? "reply is not a REAL but an empty value"
                                       : "reply is not a REAL but a context-tagged or constructed value";
            }
            const uint32_t t = static_cast<uint32_t>(v.firstTag);
            return "reply is not a REAL but application tag " + std::to_string(t) + " (" + ApplicationTagName(t) + ")";
        }
        case ReplyKind::Unrelated:
        case ReplyKind::Malformed:
            break;
    }
    return "";
}

}  // namespace bacnet
