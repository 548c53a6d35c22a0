#include "platform/user_locale.h"

#include <stdexcept>

namespace platform {
namespace {

std::locale MakeUserLocale() {
  try {
    return std::locale("");
  } catch (const std::runtime_error&) {
    return std::locale::classic();  // an unknown locale name in the environment
  }
}

}  // namespace

const std::locale& UserLocale() {
  static const std::locale locale = MakeUserLocale();
  return locale;
}

}  // namespace platform
