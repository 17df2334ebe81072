-- Pelko's social backend on a hosted Supabase project (PostgreSQL 15): tables, row-level
-- policies and the "pelko-media" storage bucket. Apply once in the project's SQL editor.
-- Everyone may read profiles, posts, likes, comments and follows; each user writes only their
-- own rows, and bookmarks are private.

create extension if not exists pgcrypto;

create table if not exists public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  username text constraint profiles_username_key unique,
  display_name text not null default '',
  avatar_url text not null default '',
  banner_url text not null default '',
  banner_color text not null default '#8b5cf6',
  bio text not null default '',
  favorite_game text not null default 'VALORANT',
  auth_provider text not null default 'email',
  discord_handle text not null default '',
  connections jsonb not null default '{}'::jsonb,
  presence_state text not null default 'online',
  status_text text not null default '',
  status_emoji text not null default '🎮',
  status_expires_at timestamptz,
  -- False while the user must still pick a name and handle: a Discord bridge sign-up, and a
  -- sign-up whose data brought no handle, or one another user already holds.
  onboarding_completed boolean not null default true,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table if not exists public.social_posts (
  id uuid primary key default gen_random_uuid(),
  author_id uuid not null constraint social_posts_author_id_fkey references public.profiles (id) on delete cascade,
  title text not null default '',
  caption text not null default '',
  game_tag text not null default '',
  video_url text not null default '',
  duration_secs integer not null default 0,
  resolution_label text not null default '',
  views_count integer not null default 0,
  created_at timestamptz not null default now()
);

create table if not exists public.post_likes (
  post_id uuid not null references public.social_posts (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (post_id, user_id)
);

create table if not exists public.post_comments (
  id uuid primary key default gen_random_uuid(),
  post_id uuid not null references public.social_posts (id) on delete cascade,
  author_id uuid not null constraint post_comments_author_id_fkey references public.profiles (id) on delete cascade,
  body text not null constraint post_comments_body_check check (char_length(body) between 1 and 320),
  created_at timestamptz not null default now()
);

create table if not exists public.post_bookmarks (
  user_id uuid not null references public.profiles (id) on delete cascade,
  post_id uuid not null references public.social_posts (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (user_id, post_id)
);

create table if not exists public.user_follows (
  follower_id uuid not null references public.profiles (id) on delete cascade,
  following_id uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (follower_id, following_id),
  check (follower_id <> following_id)
);

-- A new user's profile row, from the sign-up's data. A sign-up never fails over the handle:
-- without one (a provider's sign-up), or with one another user holds (a sign-up that raced past
-- the page's check), the row has none and onboarding asks for it.
create or replace function public.pelko_new_user() returns trigger
language plpgsql security definer set search_path = public as $$
declare
  meta jsonb := new.raw_user_meta_data;
  handle text := nullif(new.raw_user_meta_data ->> 'username', '');
begin
  -- The second pass, after the handle was taken, cannot meet it again.
  for pass in 1..2 loop
    begin
      insert into public.profiles (id, username, display_name, avatar_url, auth_provider, discord_handle,
                                   onboarding_completed)
      values (new.id, handle, coalesce(meta ->> 'display_name', ''), coalesce(meta ->> 'avatar_url', ''),
              coalesce(meta ->> 'auth_provider', 'email'), coalesce(meta ->> 'discord_handle', ''),
              handle is not null)
      on conflict (id) do nothing;
      exit;
    exception when unique_violation then
      handle := null;
    end;
  end loop;
  return new;
end $$;

drop trigger if exists pelko_on_auth_user_created on auth.users;
create trigger pelko_on_auth_user_created after insert on auth.users
  for each row execute function public.pelko_new_user();

alter table public.profiles enable row level security;
alter table public.social_posts enable row level security;
alter table public.post_likes enable row level security;
alter table public.post_comments enable row level security;
alter table public.post_bookmarks enable row level security;
alter table public.user_follows enable row level security;

create policy profiles_read on public.profiles for select using (true);
create policy profiles_insert on public.profiles for insert with check (auth.uid() = id);
create policy profiles_update on public.profiles for update using (auth.uid() = id) with check (auth.uid() = id);

create policy posts_read on public.social_posts for select using (true);
create policy posts_insert on public.social_posts for insert with check (auth.uid() = author_id);
create policy posts_update on public.social_posts for update using (auth.uid() = author_id) with check (auth.uid() = author_id);
create policy posts_delete on public.social_posts for delete using (auth.uid() = author_id);

create policy likes_read on public.post_likes for select using (true);
create policy likes_insert on public.post_likes for insert with check (auth.uid() = user_id);
create policy likes_delete on public.post_likes for delete using (auth.uid() = user_id);

create policy comments_read on public.post_comments for select using (true);
create policy comments_insert on public.post_comments for insert with check (auth.uid() = author_id);
create policy comments_delete on public.post_comments for delete using (auth.uid() = author_id);

create policy bookmarks_read on public.post_bookmarks for select using (auth.uid() = user_id);
create policy bookmarks_insert on public.post_bookmarks for insert with check (auth.uid() = user_id);
create policy bookmarks_delete on public.post_bookmarks for delete using (auth.uid() = user_id);

create policy follows_read on public.user_follows for select using (true);
create policy follows_insert on public.user_follows for insert with check (auth.uid() = follower_id);
create policy follows_delete on public.user_follows for delete using (auth.uid() = follower_id);

grant select on all tables in schema public to anon, authenticated;
grant insert, update, delete on all tables in schema public to authenticated;

-- Storage: a public bucket; each user writes only under "{their id}/".
insert into storage.buckets (id, name, public) values ('pelko-media', 'pelko-media', true)
  on conflict (id) do nothing;

create policy pelko_media_read on storage.objects for select using (bucket_id = 'pelko-media');
create policy pelko_media_insert on storage.objects for insert
  with check (bucket_id = 'pelko-media' and (storage.foldername(name))[1] = auth.uid()::text);
create policy pelko_media_update on storage.objects for update
  using (bucket_id = 'pelko-media' and (storage.foldername(name))[1] = auth.uid()::text);
create policy pelko_media_delete on storage.objects for delete
  using (bucket_id = 'pelko-media' and (storage.foldername(name))[1] = auth.uid()::text);
