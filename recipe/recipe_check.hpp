// Checks of a recipe as a whole, after each value was read: the order of the steps and the
// ranges they touch. Internal to the recipe library.
#pragma once

#include <string>
#include <vector>

#include "recipe.hpp"

namespace kvat::recipe {

struct Problems {
    std::string file; // the recipe
    std::vector<Problem> list;

    void add(Where where, std::string message) {
        add_in(file, std::move(where), std::move(message));
    }
    void add_in(std::string in, Where where, std::string message) {
        list.push_back(Problem{std::move(in), std::move(where), std::move(message)});
    }
    bool empty() const { return list.empty(); }
    size_t size() const { return list.size(); }
    // The recipe's own problems by line, then those in the files it names.
    std::vector<Problem> sorted() const;
};

void check_recipe(const Recipe &recipe, Problems &problems);

} // namespace kvat::recipe
