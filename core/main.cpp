// The entry point every recorder shares; the program itself is its capture
// graph and its profile row.
#include "recorder.h"
#include "zelvo_config.h"

int main(int argc, char **argv)
{
  return runRecorder(argc, argv, ZELVO_ROTATION_SECONDS);
}
