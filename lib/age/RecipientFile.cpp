#include "age/RecipientFile.h"

namespace keyfern::age {

Result<std::vector<std::shared_ptr<KeyRecipient>>> RecipientFile::Parse(std::string_view text) {
  std::vector<std::shared_ptr<KeyRecipient>> out;
  std::size_t pos = 0, lineNo = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Result<std::shared_ptr<KeyRecipient>> r = KeyRecipient::Parse(line);
    if (!r) return Error::Wrap("malformed recipient at line " + std::to_string(lineNo), r.err);
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace keyfern::age
