#include "app/startup.h"

int main() { return pelko::app::run(); }
