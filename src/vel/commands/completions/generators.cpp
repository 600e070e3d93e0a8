// The five completion scripts. Each shell gets the same walk: the words
// before the cursor select a node of the tree (option words are skipped,
// with the value of an option that takes one); the node then offers its
// subcommands, its options, or the values of the option before the cursor.

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "common/text.hpp"
#include "vel/commands/completions/model.hpp"

namespace vel::commands::completions {
namespace {

// One command of the tree after flattening. `key` joins the path with "__" and serves as the case
// label in the bash, zsh and fish scripts. `spec` points into the root tree, so that tree must
// outlive the nodes.
struct Node {
  std::string key;  // "vel__issue__comment"
  std::vector<std::string> path;
  const CommandSpec* spec;
};

// Depth-first and pre-order, so a parent comes before its children. `path` is passed by value, so
// each branch appends only its own name. Example: vel > issue > comment gives the keys "vel",
// "vel__issue", "vel__issue__comment".
std::vector<Node> flatten(const CommandSpec& root) {
  std::vector<Node> nodes;
  std::function<void(const CommandSpec&, std::vector<std::string>)> walk =
      [&](const CommandSpec& c, std::vector<std::string> path) {
        path.push_back(c.name);
        std::string key;
        // The first element gets no separator, so the key never starts with "__".
        for (const auto& p : path) key += (key.empty() ? "" : "__") + p;
        nodes.push_back(Node{key, path, &c});
        for (const auto& sub : c.subcommands) walk(sub, path);
      };
  walk(root, {});
  return nodes;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// One line of help text.
std::string one_line(std::string_view text) {
  std::string out;
  // Newlines, carriage returns and tabs become spaces so a description cannot break the script
  // line it sits on; other characters pass through unchanged.
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return out;
}

// POSIX shells (bash, zsh) and PowerShell and elvish: a single-quoted word.
using velmora::text::sh_quote;

// Single-quoted word with each inner quote doubled, the form elvish and PowerShell read. Example:
// it's becomes 'it''s'.
std::string doubled_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// fish single-quoted word: quote and backslash get a backslash before them. Example: a'b becomes
// 'a\'b'.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Applies the shell's quoting function to each item, keeping the order.
std::vector<std::string> quoted(const std::vector<std::string>& items, std::string (*q)(std::string_view)) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(q(item));
  return out;
}

std::vector<std::string> sub_names(const CommandSpec& c) {
  std::vector<std::string> names;
  for (const auto& s : c.subcommands) names.push_back(s.name);
  return names;
}

std::vector<std::string> all_spellings(const CommandSpec& c) {
  std::vector<std::string> out;
  for (const auto& o : c.options) {
    for (auto& s : o.spellings()) out.push_back(std::move(s));
  }
  return out;
}

// Only options that take a value; the walks use this list to know that the next word is a value
// and must be skipped.
std::vector<std::string> valued_spellings(const CommandSpec& c) {
  std::vector<std::string> out;
  for (const auto& o : c.options) {
    if (!o.takes_value) continue;
    for (auto& s : o.spellings()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Short spellings first, then long ones. Example: shorts {"q"} and longs {"query"} give "-q",
// "--query".
std::vector<std::string> OptionSpec::spellings() const {
  std::vector<std::string> out;
  for (const auto& s : shorts) out.push_back("-" + s);
  for (const auto& l : longs) out.push_back("--" + l);
  return out;
}

namespace {

// bash and zsh share the tables and the walk; each shell then offers what
// the node holds its own way.
//
// `_vel_node NODE` loads the node's tables (`extra` adds shell-specific
// ones), `_vel_values NODE OPTION` the values of an option with a fixed
// list, and `_vel_walk WORDS...` reads the words before the cursor into
// `node` and `skip` (1 when the last one is an option awaiting its value).
std::string sh_functions(const std::vector<Node>& nodes,
                         const std::function<std::string(const Node&)>& extra) {
  // One case arm per node; each arm fills that node's arrays, which the caller must have declared
  // local. An unknown key matches no arm and leaves the arrays unchanged.
  std::string out = "_vel_node() {\n    case \"$1\" in\n";
  for (const auto& n : nodes) {
    out += fmt::format("        {})\n", sh_quote(n.key));
    out += fmt::format("            _vel_subs=({})\n", join(quoted(sub_names(*n.spec), sh_quote), " "));
    out +=
        fmt::format("            _vel_valued=({})\n", join(quoted(valued_spellings(*n.spec), sh_quote), " "));
    out += fmt::format("            _vel_positional=({})\n",
                       join(quoted(n.spec->positional_choices, sh_quote), " "));
    out += extra(n);
    out += "            ;;\n";
  }
  out += "    esac\n}\n\n";
  // Matched on "NODEKEY SPELLING" joined by a space. Arms are emitted only for options with a
  // fixed list; any other pair returns 1, so the caller knows no list exists.
  out += "_vel_values() {\n    case \"$1 $2\" in\n";
  for (const auto& n : nodes) {
    for (const auto& o : n.spec->options) {
      if (o.choices.empty()) continue;
      for (const auto& s : o.spellings()) {
        out += fmt::format("        {}) _vel_choices=({}) ;;\n", sh_quote(n.key + " " + s),
                           join(quoted(o.choices, sh_quote), " "));
      }
    }
  }
  out += "        *) return 1 ;;\n    esac\n}\n\n";
  // The walk starts at node vel. A word like --opt=value carries its own value, so it sets no
  // skip. A non-option word moves to a child only if it names a subcommand of the current node;
  // otherwise it is taken as a positional and the node stays. The final _vel_node loads the tables
  // of the node reached.
  out += R"(_vel_has() {
    local word="$1" item
    shift
    for item in "$@"; do
        [[ "$item" == "$word" ]] && return 0
    done
    return 1
}

_vel_walk() {
    local word
    node=vel
    skip=0
    for word in "$@"; do
        if ((skip)); then
            skip=0
            continue
        fi
        _vel_node "$node"
        case "$word" in
            -*=*) ;;
            -*) _vel_has "$word" "${_vel_valued[@]}" && skip=1 ;;
            *) _vel_has "$word" "${_vel_subs[@]}" && node="${node}__${word}" ;;
        esac
    done
    _vel_node "$node"
}

)";
  return out;
}

}  // namespace

// Reads the words between the program name and the cursor. If the last one awaits a value, it
// offers that option's fixed choices or nothing. A current word starting with - gets the node's
// options; otherwise the node's subcommands and positional choices. With -o default, bash falls
// back to filename completion when nothing matches.
std::string generate_bash(const CommandSpec& root) {
  std::string out = "# bash completion for " + root.name + "\n\n";
  out += sh_functions(flatten(root), [](const Node& n) {
    return fmt::format("            _vel_opts=({})\n", join(quoted(all_spellings(*n.spec), sh_quote), " "));
  });
  out += R"(_vel() {
    local cur="${COMP_WORDS[COMP_CWORD]}" node skip
    local -a _vel_subs _vel_opts _vel_valued _vel_positional _vel_choices
    _vel_walk "${COMP_WORDS[@]:1:COMP_CWORD-1}"
    COMPREPLY=()
    if ((skip)); then
        if _vel_values "$node" "${COMP_WORDS[COMP_CWORD - 1]}"; then
            COMPREPLY=($(compgen -W "${_vel_choices[*]}" -- "$cur"))
        fi
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "${_vel_opts[*]}" -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -W "${_vel_subs[*]} ${_vel_positional[*]}" -- "$cur"))
    return 0
}

complete -F _vel -o bashdefault -o default vel
)";
  return out;
}

std::string generate_zsh(const CommandSpec& root) {
  // _describe entries are "name:description"; a colon in the name is escaped.
  auto entry = [](const std::string& name, const std::string& help) {
    std::string escaped;
    for (char c : name) {
      if (c == ':') escaped += '\\';
      escaped += c;
    }
    return sh_quote(escaped + ":" + one_line(help));
  };
  std::string out = "#compdef " + root.name + "\n\n";
  // zsh also needs described entries for the subcommands and for every option spelling.
  out += sh_functions(flatten(root), [&](const Node& n) {
    std::vector<std::string> sub_entries, opt_entries;
    for (const auto& s : n.spec->subcommands) sub_entries.push_back(entry(s.name, s.about));
    for (const auto& o : n.spec->options) {
      for (const auto& s : o.spellings()) opt_entries.push_back(entry(s, o.help));
    }
    return fmt::format("            _vel_sub_entries=({})\n            _vel_opt_entries=({})\n",
                       join(sub_entries, " "), join(opt_entries, " "));
  });
  // Unlike bash, a value with no fixed list falls back to _files, and so does a word position
  // where neither subcommands nor positional choices were offered. The trailing if runs _vel
  // directly when the file is autoloaded as the function itself, and otherwise registers it with
  // compdef.
  out += R"(_vel() {
    local node skip
    local -a _vel_subs _vel_sub_entries _vel_opt_entries _vel_valued _vel_positional _vel_choices
    _vel_walk "${(@)words[2,CURRENT-1]}"
    if ((skip)); then
        if _vel_values "$node" "${words[CURRENT - 1]}"; then
            compadd -a _vel_choices
        else
            _files
        fi
        return
    fi
    if [[ "${words[CURRENT]}" == -* ]]; then
        _describe -t options 'option' _vel_opt_entries
        return
    fi
    local offered=0
    if ((${#_vel_sub_entries})); then
        _describe -t commands 'command' _vel_sub_entries && offered=1
    fi
    if ((${#_vel_positional})); then
        compadd -a _vel_positional && offered=1
    fi
    ((offered)) || _files
}

if [ "$funcstack[1]" = "_vel" ]; then
    _vel "$@"
else
    compdef _vel vel
fi
)";
  return out;
}

// fish queries the tree through two switch functions keyed by node. Nodes with no subcommands, or
// with no valued options, get no case, so for them the function prints nothing.
std::string generate_fish(const CommandSpec& root) {
  const auto nodes = flatten(root);
  std::string out = "# fish completion for " + root.name + "\n\n";
  out += "function __vel_subs\n    switch $argv[1]\n";
  for (const auto& n : nodes) {
    if (n.spec->subcommands.empty()) continue;
    out += fmt::format("        case {}\n            printf '%s\\n' {}\n", fish_quote(n.key),
                       join(quoted(sub_names(*n.spec), fish_quote), " "));
  }
  out += "    end\nend\n\n";
  out += "function __vel_valued\n    switch $argv[1]\n";
  for (const auto& n : nodes) {
    auto valued = valued_spellings(*n.spec);
    if (valued.empty()) continue;
    out += fmt::format("        case {}\n            printf '%s\\n' {}\n", fish_quote(n.key),
                       join(quoted(valued, fish_quote), " "));
  }
  out += "    end\nend\n\n";
  // Every complete line below calls __vel_node through its condition, so the result is cached
  // against the text before the cursor and the walk runs once per line. `complete -c vel -e`
  // erases earlier completions for vel before the new ones are registered.
  out += R"(# The node the words before the cursor select; remembered for the line,
# since every completion below asks for it.
function __vel_node
    set -l line (commandline -pc)
    if test "$line" = "$__vel_cached_line"
        echo $__vel_cached_node
        return
    end
    set -l node vel
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case '-*=*'
            case '-*'
                if contains -- $word (__vel_valued $node)
                    set skip 1
                end
            case '*'
                if contains -- $word (__vel_subs $node)
                    set node {$node}__$word
                end
        end
    end
    set -g __vel_cached_line $line
    set -g __vel_cached_node $node
    echo $node
end

function __vel_at
    test (__vel_node) = $argv[1]
end

complete -c vel -e
)";
  for (const auto& n : nodes) {
    // Each completion for this node is active only while the walk lands exactly on this node.
    const std::string cond = fish_quote("__vel_at " + n.key);
    for (const auto& s : n.spec->subcommands) {
      out += fmt::format("complete -c vel -n {} -f -a {} -d {}\n", cond, fish_quote(s.name),
                         fish_quote(one_line(s.about)));
    }
    if (!n.spec->positional_choices.empty()) {
      // All positional choices go into one space-joined -a argument, with -f so files are not
      // offered as well.
      out += fmt::format("complete -c vel -n {} -f -a {}\n", cond,
                         fish_quote(join(n.spec->positional_choices, " ")));
    }
    for (const auto& o : n.spec->options) {
      std::string line = "complete -c vel -n " + cond;
      for (const auto& s : o.shorts) line += " -s " + fish_quote(s);
      for (const auto& l : o.longs) line += " -l " + fish_quote(l);
      // -r requires a value with no list; -x (no files, value required) comes with the fixed list
      // via -a.
      if (o.takes_value) line += o.choices.empty() ? " -r" : " -x -a " + fish_quote(join(o.choices, " "));
      line += " -d " + fish_quote(one_line(o.help));
      out += line + "\n";
    }
  }
  return out;
}

// elvish keys join the path with ";" and match the `command` variable, which the walk extends by
// ';' and a word. The walk skips the value after an option that takes one unless it is written
// with '='. It offers nothing when the last word awaits a value; otherwise it runs the node's
// candidate block.
std::string generate_elvish(const CommandSpec& root) {
  const auto nodes = flatten(root);
  auto key_of = [](const Node& n) { return join(n.path, ";"); };
  std::string out = R"(use builtin
use str

set edit:completion:arg-completer[vel] = {|@words|
    fn cand {|text desc|
        edit:complex-candidate $text &display=$text' '$desc
    }
)";
  out += "    var subs = [\n";
  for (const auto& n : nodes) {
    out += fmt::format("        &{}=[{}]\n", doubled_quote(key_of(n)),
                       join(quoted(sub_names(*n.spec), doubled_quote), " "));
  }
  out += "    ]\n    var valued = [\n";
  for (const auto& n : nodes) {
    out += fmt::format("        &{}=[{}]\n", doubled_quote(key_of(n)),
                       join(quoted(valued_spellings(*n.spec), doubled_quote), " "));
  }
  out += R"(    ]
    var command = 'vel'
    var skip = $false
    for word $words[1..-1] {
        if $skip {
            set skip = $false
        } elif (str:has-prefix $word '-') {
            if (and (not (str:contains $word '=')) (has-value $valued[$command] $word)) {
                set skip = $true
            }
        } elif (has-value $subs[$command] $word) {
            set command = $command';'$word
        }
    }
    if $skip {
        return
    }
    var completions = [
)";
  for (const auto& n : nodes) {
    // "{{" in the format string produces a literal brace; each node maps to a block that emits its
    // candidates.
    out += fmt::format("        &{}= {{\n", doubled_quote(key_of(n)));
    for (const auto& o : n.spec->options) {
      for (const auto& s : o.spellings()) {
        out += fmt::format("            cand {} {}\n", doubled_quote(s), doubled_quote(one_line(o.help)));
      }
    }
    for (const auto& s : n.spec->subcommands) {
      out += fmt::format("            cand {} {}\n", doubled_quote(s.name), doubled_quote(one_line(s.about)));
    }
    // Positional choices get an empty description.
    for (const auto& v : n.spec->positional_choices)
      out += fmt::format("            cand {} ''\n", doubled_quote(v));
    out += "        }\n";
  }
  out += R"(    ]
    $completions[$command]
}
)";
  return out;
}

// PowerShell builds the node key from the bare words after vel and stops at the first word that is
// not a plain bare word, starts with '-', or equals the word being completed. Each switch arm
// emits CompletionResults and ends with break. The results are filtered by the prefix typed so far
// and sorted.
std::string generate_powershell(const CommandSpec& root) {
  const auto nodes = flatten(root);
  std::string out = R"(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'vel' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $commandElements = $commandAst.CommandElements
    $command = @(
        'vel'
        for ($i = 1; $i -lt $commandElements.Count; $i++) {
            $element = $commandElements[$i]
            if ($element -isnot [StringConstantExpressionAst] -or
                $element.StringConstantType -ne [StringConstantType]::BareWord -or
                $element.Value.StartsWith('-') -or
                $element.Value -eq $wordToComplete) {
                break
            }
            $element.Value
        }) -join ';'

    $completions = @(switch ($command) {
)";
  for (const auto& n : nodes) {
    out += fmt::format("        {} {{\n", doubled_quote(join(n.path, ";")));
    for (const auto& o : n.spec->options) {
      for (const auto& s : o.spellings()) {
        out += fmt::format(
            "            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterName, {1})\n",
            doubled_quote(s), doubled_quote(one_line(o.help.empty() ? s : o.help)));
      }
    }
    for (const auto& s : n.spec->subcommands) {
      out += fmt::format(
          "            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {1})\n",
          doubled_quote(s.name), doubled_quote(one_line(s.about.empty() ? s.name : s.about)));
    }
    for (const auto& v : n.spec->positional_choices) {
      out += fmt::format(
          "            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {0})\n",
          doubled_quote(v));
    }
    out += "            break\n        }\n";
  }
  out += R"(    })

    $completions.Where{ $_.CompletionText -like "$wordToComplete*" } |
        Sort-Object -Property ListItemText
}
)";
  return out;
}

// Dispatches on the shell. The empty return after the switch is reached only for a value outside
// the five enumerators, which yields an empty script.
std::string generate(Shell shell, const CommandSpec& root) {
  switch (shell) {
    case Shell::bash:
      return generate_bash(root);
    case Shell::elvish:
      return generate_elvish(root);
    case Shell::fish:
      return generate_fish(root);
    case Shell::powershell:
      return generate_powershell(root);
    case Shell::zsh:
      return generate_zsh(root);
  }
  return {};
}

}  // namespace vel::commands::completions
