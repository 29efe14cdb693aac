# Quick start on a fresh Debian 12 machine, as root: `make run`, `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# `make test` builds with warnings as errors; other targets keep the build folder's setting, so
# that switching between them does not rebuild everything.
WERROR ?=
# Seconds each fuzz target runs under `make fuzz`; `make test` runs each briefly.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 3
# The sanitizer builds compile everything again: through ccache when it is installed.
CCACHE := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Quiet recursion: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap bootstrap-test configure build run test test-asan test-tsan fuzz bench format lint clean

all: build

# What building and serving need; bootstrap-test adds the tests', fuzzing's and benchmarks' packages.
bootstrap:
	@./scripts/bootstrap.sh

bootstrap-test:
	@./scripts/bootstrap.sh test

# Tests and benchmarks are built when their packages are installed; `make test` requires them.
TESTS ?=
configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(if $(WERROR),-DVELMAR_WERROR=$(WERROR)) \
	  $(if $(TESTS),-DVELMAR_TESTS=$(TESTS) -DVELMAR_BENCH=$(TESTS)) >/dev/null

build: configure frontend
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The web front end (frontend/dist): npm ci when the lock file changed, a Vite
# build when a source changed. Debian 12's Node 18 is enough.
FRONTEND_SRC := $(shell find frontend/src frontend/public -type f 2>/dev/null) \
	frontend/index.html frontend/vite.config.ts frontend/tsconfig.json frontend/package.json

.PHONY: frontend
frontend: bootstrap frontend/dist/index.html

frontend/node_modules/.package-lock.json: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	@touch $@

frontend/dist/index.html: frontend/node_modules/.package-lock.json $(FRONTEND_SRC)
	cd frontend && npm run build

# Builds only what it serves (the service and the front end); provisions the demo
# organisation and user when the database has no organisation yet (the password is printed once),
# and says where to go.
run: configure frontend
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pdf-velmar
	@./scripts/demo.sh ./$(BUILD_DIR)/pdf-velmar
	@exec ./$(BUILD_DIR)/pdf-velmar

# The test build treats warnings as errors and checks the standard library's preconditions.
test: WERROR = ON
test: TESTS = ON
test: bootstrap-test build
	@./fuzz/run.sh $(FUZZ_SMOKE_SECONDS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite (the browser
# tests drive the sanitized binary too, so the front end is built first).
# ASAN_CTEST_ARGS narrows the run, e.g. to leave out the front end's tests.
ASAN_CTEST_ARGS ?=
test-asan: bootstrap-test frontend
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_SANITIZE=address,undefined -DVELMAR_BENCH=OFF $(CCACHE) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(ASAN_CTEST_ARGS)

# ThreadSanitizer over the API tests (the service's threads run in the binary they start).
test-tsan: bootstrap-test
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_SANITIZE=thread -DVELMAR_BENCH=OFF $(CCACHE) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target api_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS) -L api

# Every fuzz target for FUZZ_SECONDS each.
fuzz: bootstrap-test
	@./fuzz/run.sh $(FUZZ_SECONDS)

bench: bootstrap-test build
	./bench/run.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: configure
	@files=$$(git diff --name-only HEAD -- '*.cpp' | tr '\n' ' '); \
	if [ -n "$$files" ]; then clang-tidy -p $(BUILD_DIR) --quiet $$files; fi

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
