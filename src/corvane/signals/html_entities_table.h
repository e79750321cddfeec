#pragma once
#include <cstddef>

namespace corvane::signals::detail {

struct HtmlEntity {
  const char* name;   // without the leading "&"; may end in ";"
  const char* value;  // UTF-8
};

extern const HtmlEntity HTML_ENTITIES[];
extern const std::size_t HTML_ENTITY_COUNT;

}  // namespace corvane::signals::detail
