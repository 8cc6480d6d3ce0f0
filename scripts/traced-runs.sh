# Sourced by scripts/run-order.sh and tests/order/windows.sh: the runs
# that the list of the code a run executes is made from and held to.
#
# The environments: a small one, and one of 300 variables, as a CI runner
# has, whose size takes the start-up and the environment's check down
# paths of their own.
many=()
for i in $(seq 1 299); do
  many+=("$(printf 'RUNNER_VARIABLE_%03d=%0*d' "$i" 40 "$i")")
done
# The CPU as it is, then glibc made to pick the variants of its string
# functions that each older CPU picks: without AVX-512, without AVX2
# (AVX_Fast_Unaligned_Load goes with it on every real CPU), and the
# x86-64 baseline. A mask of what this CPU lacks changes nothing.
masks=(""
  "-AVX512F,-AVX512VL"
  "-AVX512F,-AVX512VL,-AVX2,-AVX_Fast_Unaligned_Load"
  "-AVX512F,-AVX512VL,-AVX2,-AVX_Fast_Unaligned_Load,-AVX,-SSE4_2,-SSSE3,-ERMS")
mask_names=("as this CPU picks" "as without AVX-512" "as without AVX2" "as the x86-64 baseline")

# traced_env SIZE MASK PATH: the environment of a traced run, one
# variable a line.
traced_env() {
  echo "PATH=$3"
  [ -z "$2" ] || echo "GLIBC_TUNABLES=glibc.cpu.hwcaps=$2"
  [ "$1" = small ] || printf '%s\n' "${many[@]}"
}
