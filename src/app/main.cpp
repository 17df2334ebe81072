/*
 * Passes the exit code that run() returns straight to end_process.
 */
#include "app/startup.h"
#include "platform/process_end.h"

int main() { pelko::platform::end_process(pelko::app::run()); }
