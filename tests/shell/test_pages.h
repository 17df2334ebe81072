#pragma once
// The pages of tests/shell/pages, compiled in the way ui/ is.
#include "platform/web_pages.h"

namespace pelko::testing {
platform::PageTable test_pages();
}
