/*
 * Hands control straight to `run_app`, whose return value becomes the exit code.
 */
#include "app/run_app.hpp"

int main() { return zorvi::app::run_app(); }
