#pragma once
// The system failing to deliver one folder entry, which no real folder does on demand: this
// test program's readdir() returns an error (EIO) in place of the next entry other than "." and
// "..", once, after fail_next_folder_entry(). The entry is lost to the reader, as it would be.
#include <string>

namespace pelko::testing {

void fail_next_folder_entry();
// The name of the entry the last armed failure took the place of; empty while none happened.
std::string failed_folder_entry();

}  // namespace pelko::testing
