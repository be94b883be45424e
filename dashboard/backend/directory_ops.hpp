// What the directory operations do once their arguments are read: the calls to the directory
// service and, where a request is signed or a contact request sent, to the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app-base/core-bridge/services.hpp"
#include "base/result.hpp"
#include "dashboard/backend/directory_client.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn::dashboard {

// The one record the seven directory handlers share.
struct DirectoryServices {
  DirectoryClient directory;
  appbase::KernelHandle kernel;
};

// The service's "time": an integer within the signed 64-bit range, else a decode error. Every
// failure is its display text.
Result<int64_t, std::string> directory_time_call(RpcClient &client);

// {"data": payload, "uid", "signerId", "sign"} in that order, the last three copied from the
// core's "identity.sign" reply: "sign: missing uid" / "signerId" / "sign" when the first entry
// under that key is absent or not bytes.
Result<CborItem, std::string> sign_directory_request(Bytes payload, const CborItem &sign_reply);

// Each blocks its thread for up to 15 s per call: run them on the blocking pool. The error is
// the failed step's text, without the op's name.
Result<CborItem, std::string> directory_time(const DirectoryServices &services);
Result<CborItem, std::string> directory_find(const DirectoryServices &services, CborItem search);
Result<CborItem, std::string> directory_remove(const DirectoryServices &services, std::string id);
// meta, when given, is appended as the export's last entry before it is signed.
Result<CborItem, std::string> directory_publish(const DirectoryServices &services, Bytes uid,
                                                std::optional<CborItem> meta);
Result<CborItem, std::string> directory_unpublish(const DirectoryServices &services, Bytes uid);
// Sends the entry's "cert" to the core as the contact request's certificate.
Result<CborItem, std::string> contact_request_send(const DirectoryServices &services, Bytes uid, CborItem entry);

}  // namespace vorn::dashboard
