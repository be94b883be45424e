// The directory operations' steps: service calls over the directory client, signing and contact
// requests over a handle of the core connection taken without holding the core lock.
#include "dashboard/backend/directory_ops.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "sdk/app.hpp"
#include "sdk/rpc.hpp"
#include "sdk/signing.hpp"

namespace vorn::dashboard {

namespace {

CborItem text(std::string s) { return CborItem::text(std::move(s)); }

// The core connection's request client. The lock is held only to copy the handle, so these
// operations never queue behind a forwarded core call already waiting on the core.
Result<std::shared_ptr<RpcClient>, std::string> core_client(const DirectoryServices &services) {
  // Only publish, unpublish and contact requests come through here; time, find and remove work
  // without a kernel.
  if (!services.kernel) return fail(std::string("no kernel attached"));
  // The shared pointer keeps the client alive once the lock is released, so a caller can make
  // several calls through one handle.
  return services.kernel->with([](AppConnection &conn) { return conn.client_handle(); });
}

// The prefix tells the core steps apart in the error text: publish can fail in "identity.export"
// or "identity.sign". Calls to the directory service pass an empty prefix.
Result<CborItem, std::string> call(RpcClient &client, std::string_view op, CborItem args, std::string_view prefix) {
  auto r = rpc_call(client, op, std::move(args));
  if (!r) return fail(std::string(prefix) + r.error().display());
  return std::move(*r);
}

CborItem args_of(std::vector<CborItem> items) { return CborItem::array(std::move(items)); }

}  // namespace

Result<int64_t, std::string> directory_time_call(RpcClient &client) {
  auto r = rpc_call(client, "time", CborItem::array());
  if (!r) return fail(r.error().display());
  // The kind is tested before the value is read. A CBOR integer can lie outside the signed 64-bit
  // range: 9223372036854775808 (2^63) is one past the maximum, is refused here, and so never
  // reaches the cast below.
  if (!r->is_integer() || r->as_integer() < std::numeric_limits<int64_t>::min() ||
      r->as_integer() > std::numeric_limits<int64_t>::max())
    return fail(SdkError::decode(std::string("time: expected a 64-bit integer, got ") + kind_name(r->kind())).display());
  return static_cast<int64_t>(r->as_integer());
}

Result<CborItem, std::string> sign_directory_request(Bytes payload, const CborItem &sign_reply) {
  CborMap request;
  request.push_back({text("data"), CborItem::bytes(std::move(payload))});
  for (const char *key : {"uid", "signerId", "sign"}) {
    const CborItem *v = sign_reply.get(key);
    // Only the kind is checked, not the length. The first bad key ends the loop and the half-built
    // request is dropped.
    if (v == nullptr || !v->is_bytes()) return fail("sign: missing " + std::string(key));
    request.push_back({text(key), *v});
  }
  return CborItem::map(std::move(request));
}

Result<CborItem, std::string> directory_time(const DirectoryServices &services) {
  auto t = directory_time_call(*services.directory.client);
  if (!t) return fail(std::move(t).error());
  return CborItem::integer(*t);
}

Result<CborItem, std::string> directory_find(const DirectoryServices &services, CborItem search) {
  return call(*services.directory.client, "directory.find", args_of({std::move(search)}), "");
}

Result<CborItem, std::string> directory_remove(const DirectoryServices &services, std::string id) {
  // The service's reply is discarded: true means that the call succeeded, whatever the service
  // answered.
  auto r = call(*services.directory.client, "directory.remove", args_of({text(std::move(id))}), "");
  if (!r) return r;
  return CborItem::boolean(true);
}

Result<CborItem, std::string> directory_publish(const DirectoryServices &services, Bytes uid,
                                                std::optional<CborItem> meta) {
  // Taken first, so that without a kernel nothing is sent to the directory service.
  auto core = core_client(services);
  if (!core) return fail(std::move(core).error());
  // uid is copied here and for the signature, because the stamp further down still needs it.
  auto exported = call(**core, "identity.export", args_of({CborItem::bytes(uid)}), "identity.export: ");
  if (!exported) return exported;
  // Must stay ahead of the encoding: only what is in the payload bytes gets signed.
  if (meta && exported->is_map()) exported->as_map().push_back({text("meta"), std::move(*meta)});
  // Encoded once. The same bytes are signed and then sent as "data"; encoding the item a second
  // time could give bytes the signature does not match.
  Bytes payload = encode_request_bytes(*exported);

  // The payload is copied into this call, since the request built from the reply takes the
  // original.
  auto signature = call(**core, "identity.sign", args_of({CborItem::bytes(uid), CborItem::bytes(payload)}),
                        "identity.sign: ");
  if (!signature) return signature;
  auto request = sign_directory_request(std::move(payload), *signature);
  if (!request) return request;

  // Taken after the signature and not covered by it: it only dates the publication.
  auto t = directory_time_call(*services.directory.client);
  if (!t) return fail(std::move(t).error());
  CborMap stamp;
  stamp.push_back({text("uid"), CborItem::bytes(std::move(uid))});
  stamp.push_back({text("timestamp"), CborItem::integer(*t)});
  // The stamp travels as its own byte string, the second argument beside the signed request.
  Bytes stamp_bytes = encode_request_bytes(CborItem::map(std::move(stamp)));
  return call(*services.directory.client, "directory.publish",
              args_of({std::move(*request), CborItem::bytes(std::move(stamp_bytes))}), "");
}

Result<CborItem, std::string> directory_unpublish(const DirectoryServices &services, Bytes uid) {
  auto core = core_client(services);
  if (!core) return fail(std::move(core).error());
  // Taken before the signature and signed, so that a withdrawal cannot be replayed later.
  auto t = directory_time_call(*services.directory.client);
  if (!t) return fail(std::move(t).error());
  CborMap payload_map;
  // The operation's name is part of the signed bytes, which ties the signature to a withdrawal and
  // not merely to a time.
  payload_map.push_back({text("op"), text("directory.unpublish")});
  payload_map.push_back({text("timestamp"), CborItem::integer(*t)});
  Bytes payload = encode_request_bytes(CborItem::map(std::move(payload_map)));

  // Signs the very bytes that go out as "data", as directory_publish does.
  auto signature = call(**core, "identity.sign", args_of({CborItem::bytes(uid), CborItem::bytes(payload)}),
                        "identity.sign: ");
  if (!signature) return signature;
  auto request = sign_directory_request(std::move(payload), *signature);
  if (!request) return request;
  // The uid goes beside the request as the first argument; the signed payload holds only the op
  // and the timestamp.
  auto r = call(*services.directory.client, "directory.unpublish",
                args_of({CborItem::bytes(std::move(uid)), std::move(*request)}), "");
  if (!r) return r;
  return CborItem::boolean(true);
}

Result<CborItem, std::string> contact_request_send(const DirectoryServices &services, Bytes uid, CborItem entry) {
  // Checked before the core is asked for, so an entry without a certificate fails the same way
  // with or without a kernel.
  const CborItem *cert = entry.get("cert");
  if (cert == nullptr) return fail(std::string("entry: missing cert"));
  // The core takes the certificate as a byte string, so the item is encoded here and not passed on
  // as a nested value.
  Bytes cert_bytes = encode_request_bytes(*cert);
  auto core = core_client(services);
  if (!core) return fail(std::move(core).error());
  return call(**core, "identity.contact.request.send",
              args_of({CborItem::bytes(std::move(uid)), CborItem::bytes(std::move(cert_bytes))}),
              "contact.request.send: ");
}

}  // namespace vorn::dashboard
