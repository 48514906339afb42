# Completion of qv3's command line for bash; installed as bash-completion/completions/qv3, so that bash loads it
# the first time qv3 is completed. Its options must be those of `qv3 ... --help`: a test of the command line
# compares them (tests/cli/program/completion_test.cpp).

_qv3_options_top='-h --help --version'
_qv3_options_update='-h --help --files-from -0 --null -r --recursive -j --jobs -o --output-dir -n --dry-run --verify
  --report --resume --progress --no-progress -q --quiet --keep-going
  --always-new --no-keep-going --stop-after --no-space-check --base'
_qv3_options_info='-h --help --format'
_qv3_options_dump='-h --help --format --columns --offset --limit --null --no-header --int64-as-string --salvage'
_qv3_options_audit='-h --help --checksum --values --json'
_qv3_options_undo='-h --help -n --dry-run -q --quiet'

# Data files (*.qv3 in any letter case) and folders, for names that begin with $1.
_qv3_data_files() {
  local IFS=$'\n' name lower
  for name in $(compgen -f -- "$1"); do
    lower=${name,,}
    if [[ -d $name || $lower == *.qv3 ]]; then
      COMPREPLY+=("$name")
    fi
  done
}

_qv3() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} command='' i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
    update | info | dump | audit | undo)
      command=${COMP_WORDS[i]}
      break
      ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$_qv3_options_top" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W 'update info dump audit undo' -- "$cur")
    fi
    return 0
  fi

  case $command:$prev in
  update:-j | update:--jobs)
    mapfile -t COMPREPLY < <(compgen -W '1 2 4 8 16 32' -- "$cur")
    return 0
    ;;
  update:-o | update:--output-dir | update:--base)
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return 0
    ;;
  update:--report | update:--resume | update:--files-from)
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
    ;;
  update:--stop-after)
    mapfile -t COMPREPLY < <(compgen -W '30m 1h 2h 8h' -- "$cur")
    return 0
    ;;
  dump:--format)
    mapfile -t COMPREPLY < <(compgen -W 'csv tsv json jsonl' -- "$cur")
    return 0
    ;;
  info:--format)
    mapfile -t COMPREPLY < <(compgen -W 'text json' -- "$cur")
    return 0
    ;;
  dump:--columns | dump:--offset | dump:--limit | dump:--null)
    return 0 # a value of the user's own: nothing to offer
    ;;
  esac

  if [[ $cur == -* ]]; then
    local options=_qv3_options_$command
    mapfile -t COMPREPLY < <(compgen -W "${!options}" -- "$cur")
    return 0
  fi
  if [[ $command == audit || $command == undo ]]; then
    # Reports: any file.
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
  fi
  _qv3_data_files "$cur"
  return 0
}

complete -o filenames -F _qv3 qv3
