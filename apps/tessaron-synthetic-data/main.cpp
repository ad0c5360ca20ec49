// Writes the synthetic training data set into the training toolkit's data folder.

#include <exception>
#include <iostream>

#include "ai/training/synthetic.h"

int main() {
  try {
    tessaron::ai::training::generate_and_save(std::nullopt, &std::cout);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tessaron-synthetic-data: " << e.what() << "\n";
    return 1;
  }
}
