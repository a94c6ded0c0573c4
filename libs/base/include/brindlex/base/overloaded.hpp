#pragma once
// A visitor made of lambdas, for std::visit over a variant.

namespace brindlex::base {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out because clang 16 does not yet deduce an aggregate's template arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace brindlex::base
