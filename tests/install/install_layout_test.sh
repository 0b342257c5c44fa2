#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR with the /usr prefix a package uses
# and checks what lands where: exactly the two programs, the three shell
# completions where each shell looks for those a package brings, the two man
# pages, the README, copyright and changelog; nothing of the test suite.
# Exits 77 (a skip) only when a shell whose lookup it would try is not
# installed.
source "$(dirname "$0")/lib.sh"
root=$scratch

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
usr=$root/usr
expect_layout "installed files" "$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"

# The installed programs run, and the completions are what they print.
[ "$("$usr/bin/kbpush" version)" = "$("$build/kbpush" version)" ] || fail "installed kbpush version"
"$usr/bin/kbsink" --help >/dev/null || fail "installed kbsink --help"
for pair in bash:bash-completion/completions/kbpush zsh:zsh/vendor-completions/_kbpush \
  fish:fish/vendor_completions.d/kbpush.fish; do
  shell=${pair%%:*}
  cmp -s <("$usr/bin/kbpush" completion "$shell") "$usr/share/${pair#*:}" ||
    fail "$shell completion differs from 'kbpush completion $shell'"
done

# The man pages render, carry the programs' own flags and the sections
# written by hand, and keep each use line on a line of its own.
render() {
  zcat "$usr/share/man/man1/$1.1.gz" | MANWIDTH=200 man -l - 2>&1 | sed 's/\x08.//g'
}
kbpush_page=$(render kbpush)
for text in "kbpush - upload repository files to a Velmora knowledge bucket" \
  "kbpush version $("$build/kbpush" version | sed 's/^kbpush version //')"; do
  grep -qF -- "$text" <<<"$kbpush_page" || fail "kbpush(1) lacks: $text"
done
# The sections a reader looks for, in the order man pages keep them.
sections=$(grep -oE '^[A-Z][A-Z ]+$' <<<"$kbpush_page" | tr '\n' ',')
[[ $sections == NAME,SYNOPSIS,DESCRIPTION,*ENVIRONMENT,*EXAMPLES,*SEE\ ALSO, ]] ||
  fail "kbpush(1) has the sections $sections"
for section in "EXIT STATUS" WARNING; do
  [[ $sections == *",$section,"* ]] || fail "kbpush(1) has no $section section: $sections"
done
section_text() { sed -n "/^$1\$/,/^[A-Z][A-Z ]*\$/p" <<<"$kbpush_page"; }
grep -qE '^ +kbpush --platform gitlab\|github\|local --repository-path PATH' <<<"$(section_text SYNOPSIS)" ||
  fail "kbpush(1) SYNOPSIS: $(section_text SYNOPSIS)"
for platform in local github gitlab; do
  grep -qF -- "--platform $platform" <<<"$(section_text EXAMPLES)" ||
    fail "kbpush(1) EXAMPLES have none for --platform $platform"
done
for text in "Documents" "Links" "sourceUri" "lastUpdateTime"; do
  grep -qF -- "$text" <<<"$(section_text DESCRIPTION)" || fail "kbpush(1) DESCRIPTION lacks $text"
done
grep -qF "branch that does not exist" <<<"$(section_text WARNING)" ||
  fail "kbpush(1) WARNING does not say what --clean does with a missing branch"
grep -qF "unless every upload" <<<"$(section_text "EXIT STATUS")" ||
  fail "kbpush(1) EXIT STATUS leaves out the repository whose every upload failed"
grep -qxE ' +kbpush \[flags\]' <<<"$kbpush_page" || fail "kbpush(1): 'kbpush [flags]' not on a line of its own"
grep -qxE ' +kbpush \[command\]' <<<"$kbpush_page" || fail "kbpush(1): 'kbpush [command]' not on a line of its own"
for flag in $("$build/kbpush" --help | grep -oE -- '--[a-z-]+' | sort -u); do
  grep -qF -- "$flag" <<<"$kbpush_page" || fail "kbpush(1) lacks the flag $flag"
done
for variable in GITLAB_TOKEN GITHUB_TOKEN VELMORA_TOKEN KNOWLEDGE_API_URL GITHUB_BASE_URL \
  SOURCE_BASE_URI; do
  grep -qE "^ +$variable( |$)" <<<"$(section_text ENVIRONMENT)" ||
    fail "kbpush(1) ENVIRONMENT lacks $variable"
done
kbsink_page=$(render kbsink)
for text in "kbsink - a local stand-in for the Velmora Knowledge API" "--listen" "EXAMPLES" \
  "kbpush(1)"; do
  grep -qF -- "$text" <<<"$kbsink_page" || fail "kbsink(1) lacks: $text"
done

# Each shell finds its completion where the package puts it.
missing=()
export PATH=$usr/bin:$PATH
if command -v bash >/dev/null && [ -f /usr/share/bash-completion/bash_completion ]; then
  loaded=$(XDG_DATA_DIRS=$usr/share bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader kbpush >/dev/null 2>&1
    complete -p kbpush')
  [ "$loaded" = "complete -F __kbpush_complete kbpush" ] ||
    fail "bash-completion did not load the installed completion: $loaded"
else
  missing+=("bash with bash-completion")
fi
if command -v zsh >/dev/null; then
  zsh -f -c 'print -l $fpath' | grep -x /usr/share/zsh/vendor-completions >/dev/null ||
    fail "this zsh does not search /usr/share/zsh/vendor-completions"
  function=$(zsh -f -c "fpath=($usr/share/zsh/vendor-completions \$fpath)
    autoload -Uz compinit && compinit -u -D && print -r -- \$_comps[kbpush]")
  [ "$function" = "_kbpush" ] || fail "zsh's compinit did not register the installed _kbpush: $function"
else
  missing+=(zsh)
fi
if command -v fish >/dev/null; then
  # fish finds vendor directories through its own start-up file, so that one
  # runs, with a scratch home and configuration instead of the user's.
  offered=$(HOME=$root XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data \
    XDG_DATA_DIRS=$usr/share fish -c 'complete -C "kbpush --platform "')
  [ "$offered" = "$(printf 'github\ngitlab\nlocal')" ] ||
    fail "fish did not use the installed completion: $offered"
else
  missing+=(fish)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: not installed, so not tried: ${missing[*]} (scripts/setup.sh installs them)"
  exit 77
fi
echo "installed layout as expected"
