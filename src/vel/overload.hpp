#pragma once
// A visitor made of lambdas, one per alternative:
// `std::visit(Overload{[&](const A& a) {...}, [&](const B& b) {...}}, value)`.

namespace vel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vel
