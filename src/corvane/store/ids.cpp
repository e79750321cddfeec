/*
 * Builds record ids from random UUIDs; the 17 is the underscore plus 16 digits, so the prefix
 * "fetch" gives 22 characters.
 */
#include "corvane/store/ids.h"

#include "corvane/platform/random.h"

namespace corvane::store {

std::string new_id(std::string_view prefix) {
  std::string uuid = platform::uuid4();
  std::string id;
  id.reserve(prefix.size() + 17);
  id.append(prefix);
  id.push_back('_');
  for (char c : uuid) {
    if (c == '-') continue;
    id.push_back(c);
    if (id.size() == prefix.size() + 17) break;
  }
  return id;
}

}  // namespace corvane::store
