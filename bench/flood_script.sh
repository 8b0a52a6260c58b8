# The flood benchmark's launch script: writes about FLOOD_BYTES bytes of lines
# as fast as bash can, in batches of 1 to 50 lines sent at random to standard
# output or standard error. Lines are 20 to 200 bytes, one in 250 is 60,000 to
# 65,000 bytes (within the gateway's longest line); each ends with LF and holds
# no CR, so the gateway's log is exactly the standard-output bytes followed by
# the standard-error bytes. The same FLOOD_SEED gives the same bytes.
export LC_ALL=C  # bytes, not characters: much faster substrings
RANDOM=${FLOOD_SEED:-1}
alphabet='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;-_=+/()[]{}<>!?#%&*@'
# Short lines are cut from a short pool: bash copies the whole variable
# before it takes a substring.
pool=""
while ((${#pool} < 66000)); do
  shift=$((RANDOM % ${#alphabet}))
  pool+="${alphabet:shift}${alphabet:0:shift}"
done
short_pool=${pool:0:1200}
written=0
while ((written < FLOOD_BYTES)); do
  batch=""
  for ((n = RANDOM % 50 + 1; n > 0; n--)); do
    if ((RANDOM % 250 == 0)); then
      batch+="${pool:RANDOM % 900:59999 + RANDOM % 5001}"$'\n'
    else
      batch+="${short_pool:RANDOM % 900:19 + RANDOM % 181}"$'\n'
    fi
  done
  if ((RANDOM % 2)); then
    printf '%s' "$batch"
  else
    printf '%s' "$batch" >&2
  fi
  written=$((written + ${#batch}))
done
