#include "Application.h"

int main(int argc, char** argv) { return keyfern::app::Main(argc, argv); }
