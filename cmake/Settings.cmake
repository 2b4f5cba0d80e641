# Build settings: the only values of the program that are not literals in the code.
set(TULVIK_VERSION "" CACHE STRING "The program's version, a semantic version (empty: the project's version)")
set(TULVIK_WEB_BASE_URL "https://app.tulvik.ai" CACHE STRING "Web service base URL (https origin, no trailing /)")
set(TULVIK_UPDATER_ENDPOINT "https://github.com/tulvikai/tulvik-desktop-dist/releases/latest/download/latest.json"
    CACHE STRING "Address of the update release manifest")
set(TULVIK_UPDATER_PUBKEY "" CACHE STRING "Updater public key: base64 of a minisign public-key file (empty: config/updater.pub)")
set(TULVIK_CLAUDE_DOWNLOAD_URL "https://claude.ai/download" CACHE STRING "Claude Code download page")
set(TULVIK_NODE_DOWNLOAD_URL "https://nodejs.org/" CACHE STRING "Node.js download site")
