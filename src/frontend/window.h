#pragma once
#include <functional>

bool open_window(bool fullscreen);
int run_window(std::function<int()> run);
