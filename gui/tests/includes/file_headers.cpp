// The front end may include the file library below the bridge (sw_files).
#include "platform/file_lock.hpp"
#include "platform/regular_file.hpp"
#include "platform/replace_file.hpp"
