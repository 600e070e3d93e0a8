#pragma once
// Argument record of `vel completions`.

namespace vel::commands::completions {

enum class Shell { bash, elvish, fish, powershell, zsh };

struct CompletionsArgs {
  Shell shell = Shell::bash;
};

}  // namespace vel::commands::completions
