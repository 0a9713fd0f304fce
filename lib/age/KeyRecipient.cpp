#include "age/KeyRecipient.h"

#include "age/X25519Recipient.h"

namespace keyfern::age {

Result<std::shared_ptr<KeyRecipient>> KeyRecipient::Parse(std::string_view s) {
  if (s.substr(0, 7) == "age1pq1") return Error::New("post-quantum recipients are not supported yet");
  if (s.substr(0, 4) == "age1") {
    auto r = X25519Recipient::ParseString(s);
    if (!r) return r.err;
    return std::shared_ptr<KeyRecipient>(*r);
  }
  return Error::New("unknown recipient type (expected \"age1...\" or \"age1pq1...\")");
}

}  // namespace keyfern::age
