# Quick start on a fresh Debian 12 machine, as root: `make run`, `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench format lint clean

all: build

bootstrap:
	@./scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure frontend
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The web front end (frontend/dist): npm ci when the lock file changed, a Vite
# build when a source changed. Needs Node 20.19 or later.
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
# organisation and user when the database has no organisation yet (the password is printed once).
run: configure frontend
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pdf-velmar
	@./scripts/demo.sh ./$(BUILD_DIR)/pdf-velmar
	./$(BUILD_DIR)/pdf-velmar

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/run.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: configure
	@files=$$(git diff --name-only HEAD -- '*.cpp' | tr '\n' ' '); \
	if [ -n "$$files" ]; then clang-tidy -p $(BUILD_DIR) --quiet $$files; fi

clean:
	rm -rf $(BUILD_DIR)
